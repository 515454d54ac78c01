/*
 * Checks the main window's permission set from three sides: the command keys it grants, the paths
 * its file scope covers, and the answers a page gets when calls go through the dispatcher. The
 * first two tests ask a PermissionSet directly and need no application. The last builds an
 * AppHarness around a one-command table and calls by name, so the same rule shows up as JSON.
 */
#include <gtest/gtest.h>

#include "core/webview/permissions.hpp"
#include "support/app_harness.hpp"
#include "support/expected_of.hpp"

namespace kestro::webview {
namespace {

TEST(PermissionSet, TheMainWindowsGrants) {
  const PermissionSet set = main_window_permissions();
  // Exact sizes catch a net gain or loss of entries even when no case below names the key
  // concerned.
  EXPECT_EQ(set.allowed.size(), 148u);
  EXPECT_EQ(set.fs_scope.size(), 16u);

  struct Case {
    const char* key;
    const char* window;
    bool own_page;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|minimize", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:shell|open", "main", true, true},
      {"plugin:dialog|save", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:os|hostname", "main", true, true},  // outside the OS plug-in's default set
      {"plugin:fs|scope-app-index", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:shell|execute", "main", true, false},
      {"plugin:shell|spawn", "main", true, false},
      {"plugin:shell|kill", "main", true, false},
      {"plugin:shell|stdin_write", "main", true, false},
      {"plugin:autostart|enable", "main", true, false},
      {"plugin:autostart|is_enabled", "main", true, false},
      {"plugin:window|minimize", "settings", true, false},  // another window
      {"plugin:window|minimize", "main", false, false},     // a page from elsewhere
  };
  for (const auto& c : cases) {
    // Key, window label and page origin all have to fit. The last two rows reuse the granted
    // plugin:window|minimize and change one of the other two each, so the refusal can only come
    // from that change.
    const auto r = set.authorize(c.key, {c.window, c.own_page});
    EXPECT_EQ(r.has_value(), c.allowed) << c.key << " from " << c.window << (c.own_page ? "" : " (foreign page)");
    // The message names the key alone: a wrong window or a foreign page reads the same as a key
    // that was not granted.
    if (!c.allowed) {
      EXPECT_EQ(test::error_of(r), fmt::format("Command {} not allowed by ACL", c.key));
    }
  }
}

TEST(PermissionSet, FileSystemScope) {
  const PermissionSet set = main_window_permissions();
  ScopeFolders f;
  f.home = "/home/u";
  f.desktop = "/home/u/Desktop";
  f.download = "/home/u/Downloads";
  f.app_data = "/home/u/.config/com.kestro.launcher";
  f.app_config = "/home/u/.config/com.kestro.launcher";
  f.app_local_data = "/home/u/.local/share/com.kestro.launcher";
  f.app_cache = "/home/u/.cache/com.kestro.launcher";
  f.app_log = "/home/u/.config/com.kestro.launcher/logs";
  EXPECT_TRUE(set.fs_allows("/home/u/Desktop/notes.txt", f));
  EXPECT_TRUE(set.fs_allows("/home/u/.hidden/file", f));  // "**" matches names with a dot
  EXPECT_TRUE(set.fs_allows("/home/u/.config/com.kestro.launcher", f));
  EXPECT_FALSE(set.fs_allows("/etc/passwd", f));
  // As text this begins with /home/u, so a plain prefix comparison would let it through; the match
  // has to respect the path separator.
  EXPECT_FALSE(set.fs_allows("/home/user2/file", f));
  EXPECT_FALSE(set.fs_allows("relative/file", f));
  // Two steps up from /home/u lead to /, so this is /etc/passwd although the text starts with the
  // home folder.
  EXPECT_FALSE(set.fs_allows("/home/u/../../etc/passwd", f));
}

TEST(PermissionSet, TheDispatcherAppliesItToPluginCommandsOnly) {
  dispatch::CommandTable own;
  own.add(dispatch::inline_command("get_games", [] { return 7; }));
  test::AppHarness h(std::move(own));

  // The program's own commands pass whatever the window.
  EXPECT_EQ(h.call_from({"other", true}, "get_games").json, "7");
  const auto refused = h.call_from({"main", false}, "plugin:app|version");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, R"("Command plugin:app|version not allowed by ACL")");
  EXPECT_EQ(h.call_from({"other", true}, "plugin:app|version").json,
            R"("Command plugin:app|version not allowed by ACL")");
  EXPECT_EQ(h.call("plugin:app|version").json, R"("3.2.3")");
  // Granted, but no command has the name.
  EXPECT_EQ(h.call("plugin:fs|scope-app-index").json, R"("Command plugin:fs|scope-app-index not found")");
}

}  // namespace
}  // namespace kestro::webview
