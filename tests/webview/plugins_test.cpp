/*
 * Calls plug-in commands as a page would, by name with JSON arguments, then looks at the headless
 * shell to see what reached it. Within a test the order of calls matters, because scripted
 * answers, failures and subscriptions left by one step shape the result of the next. The rule for
 * link targets is also tested directly, with the pattern taken from the application's
 * configuration.
 */
#include <gtest/gtest.h>

#include "core/app/configuration.hpp"
#include "core/dispatch/plugins.hpp"
#include "support/app_harness.hpp"

namespace kestro::webview {
namespace {

// GoogleTest builds a new fixture object for each test, so no window state, subscription or opened
// link carries over.
class Plugins : public ::testing::Test {
 protected:
  test::AppHarness h{dispatch::CommandTable{}};
  // Looks the window up anew each time. Once it has been closed the lookup gives null, so the
  // result must not be dereferenced after that.
  std::shared_ptr<tools::HeadlessWindow> main_window() { return h.shell().headless_window("main"); }
};

TEST_F(Plugins, SubscriptionsReceiveEmittedEventsUntilTheyStop) {
  auto& listeners = h.shell().event_listeners();
  const auto first =
      h.call("plugin:event|listen", R"({"event":"download-progress","target":{"kind":"Any"},"handler":5})");
  const auto second =
      h.call("plugin:event|listen",
             R"({"event":"download-progress","target":{"kind":"AnyLabel","label":"main"},"handler":6})");
  const auto other =
      h.call("plugin:event|listen",
             R"({"event":"download-progress","target":{"kind":"AnyLabel","label":"settings"},"handler":7})");
  ASSERT_TRUE(first.ok && second.ok && other.ok);
  EXPECT_NE(first.json, second.json);
  // Asked for main, the lookup finds handler 5 (target Any) and handler 6 (label main) but leaves
  // out 7, which listens for settings.
  const auto subs = listeners.for_event("download-progress", "main");
  // A fatal check, since reading subs[0] from an empty list would be undefined.
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].handler, 5u);
  // The handler is the number the page sent; the id is what listen answers with. Unlisten takes
  // the id, as the stop arguments below show.
  EXPECT_EQ(std::to_string(subs[0].id), first.json);

  // Emitting goes through the shell's event sink, like every event of the core.
  EXPECT_TRUE(
      h.call("plugin:event|emit", R"({"event":"download-progress","payload":{"gameUid":"g","progress":50}})").ok);
  const auto events = h.shell().emitted();
  // One emit makes one entry here, however many subscriptions match the event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"gameUid":"g","progress":50})");

  // Stopping twice sends two unlistens; the second finds nothing and still answers.
  const std::string stop = fmt::format(R"({{"event":"download-progress","eventId":{}}})", first.json);
  EXPECT_EQ(h.call("plugin:event|unlisten", stop).json, "null");
  EXPECT_EQ(h.call("plugin:event|unlisten", stop).json, "null");
  // Handler 6 is left: the repeated unlisten must not take another subscription with it.
  EXPECT_EQ(listeners.for_event("download-progress", "main").size(), 1u);

  // A page that loads anew drops every subscription of its window.
  listeners.clear_window("main");
  EXPECT_TRUE(listeners.for_event("download-progress", "main").empty());

  const auto bad = h.call("plugin:event|listen", R"({"event":"bad name!","handler":1})");
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(h.call("plugin:event|emit", R"({"event":""})").ok);
}

TEST_F(Plugins, WindowOperationsByLabel) {
  EXPECT_EQ(h.call("plugin:window|is_maximized", R"({"label":"main"})").json, "false");
  EXPECT_TRUE(h.call("plugin:window|maximize", R"({"label":"main"})").ok);
  EXPECT_EQ(h.call("plugin:window|is_maximized", R"({"label":"main"})").json, "true");
  EXPECT_TRUE(h.call("plugin:window|unmaximize", R"({"label":"main"})").ok);
  // The window was unmaximized just before, so one toggle has to leave it maximized.
  EXPECT_TRUE(h.call("plugin:window|internal_toggle_maximize", R"({"label":"main"})").ok);
  EXPECT_TRUE(main_window()->flags().maximized);
  EXPECT_TRUE(h.call("plugin:window|minimize", R"({"label":"main"})").ok);
  EXPECT_TRUE(main_window()->flags().minimized);
  EXPECT_EQ(h.call("plugin:window|minimize", R"({"label":"nope"})").json, R"("window not found")");
  // The toggle above left the window maximized, yet the command still reaches the operation, and
  // the failure text comes back as the JSON error.
  main_window()->fail(tools::HeadlessWindow::Op::Maximize, "no window manager");
  EXPECT_EQ(h.call("plugin:window|maximize", R"({"label":"main"})").json, R"("no window manager")");

  // Close is a request the window-event hook may refuse; otherwise the window goes and, being
  // the last, ends the loop.
  EXPECT_TRUE(h.call("plugin:window|close", R"({"label":"main"})").ok);
  EXPECT_EQ(h.shell().headless_window("main"), nullptr);
  EXPECT_EQ(h.shell().exit_code(), 0);
}

TEST_F(Plugins, ShellOpenOnlyForTheAllowedTargets) {
  struct Case {
    const char* target;
    bool allowed;
  };
  // Several rows sit at the edge of the rule: mailto:ab passes while mailto:a, one character
  // shorter, does not. A scheme in capitals or a leading space is enough for a refusal.
  const Case cases[] = {
      {"https://kestro.example/news/1", true},
      {"http://a1", true},
      {"mailto:ab", true},
      {"tel:0123", true},
      {"mailto:a", false},
      {"https://", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://host/x", false},
      {"HTTPS://upper.example", false},
      {" https://space.example", false},
  };
  for (const auto& c : cases) {
    const auto a = h.call("plugin:shell|open", nlohmann::json{{"path", c.target}}.dump());
    EXPECT_EQ(a.ok, c.allowed) << c.target << " " << a.json;
  }
  // Compares the whole list, so a refused target that was opened anyway would show up even though
  // its command answered with an error.
  EXPECT_EQ(h.shell().opened_urls(),
            (std::vector<std::string>{"https://kestro.example/news/1", "http://a1", "mailto:ab", "tel:0123"}));
  // The page cannot name the program that opens the target.
  const auto with = h.call("plugin:shell|open", R"({"path":"https://kestro.example","with":"/bin/sh"})");
  EXPECT_FALSE(with.ok);
  // Still four: the extra argument makes the whole call fail, rather than being dropped while the
  // link opens.
  EXPECT_EQ(h.shell().opened_urls().size(), 4u);
  // The next target passes the rule, so the error can only come from the opening step.
  h.shell().fail_open_external("no handler");
  EXPECT_EQ(h.call("plugin:shell|open", R"({"path":"https://kestro.example"})").json, R"("no handler")");
}

// Links come from the news and release feeds: however long one is, judging it must not end the
// launcher (the check runs on the main thread), and the rule applies to the whole target, not to
// one of its lines.
TEST_F(Plugins, ShellOpenRuleOnLongAndMultiLineTargets) {
  // 1 << 20 adds 1,048,576 characters. A matcher that recurses for each character, as std::regex
  // does in libstdc++, can run out of stack on such input.
  const std::string long_link = "https://kestro.example/news?q=" + std::string(1 << 20, 'a');
  EXPECT_TRUE(dispatch::shell_open_allowed(long_link, app::build_app_context().plugins.shell.open_pattern));
  EXPECT_TRUE(h.call("plugin:shell|open", nlohmann::json{{"path", long_link}}.dump()).ok);
  EXPECT_EQ(h.shell().opened_urls(), std::vector<std::string>{long_link});

  const std::string pattern = app::build_app_context().plugins.shell.open_pattern;
  // In the first target only the second line is an allowed link, so matching line by line would
  // accept it. In the second, the newline must not count as the second character that mailto:
  // needs.
  for (const char* target : {"file:///etc/passwd\nhttps://kestro.example", "mailto:a\nb"}) {
    EXPECT_FALSE(dispatch::shell_open_allowed(target, pattern)) << target;
  }
  // Two characters before the newline are enough; what follows them does not undo the match.
  EXPECT_TRUE(dispatch::shell_open_allowed("https://ab\nx", pattern));
  // A pattern that does not compile refuses the target instead of letting it through or throwing.
  EXPECT_FALSE(dispatch::shell_open_allowed("https://kestro.example", "(unbalanced"));
}

TEST_F(Plugins, SaveDialogRestartExitAndResources) {
  // Has to come before the call it answers, and serves one dialog: the second save below finds no
  // scripted path and answers null.
  h.shell().script_save_file(std::filesystem::path("/home/u/kestro-launcher-logs_1.zip"));
  const auto saved = h.call(
      "plugin:dialog|save",
      R"({"options":{"title":"Export logs","defaultPath":"kestro-launcher-logs_1.zip","filters":[{"name":"ZIP","extensions":["zip"]}]}})");
  EXPECT_EQ(saved.json, R"("/home/u/kestro-launcher-logs_1.zip")");
  const auto dialogs = h.shell().save_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Export logs");
  EXPECT_EQ(dialogs[0].default_path, "kestro-launcher-logs_1.zip");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].extensions, (std::vector<std::string>{"zip"}));
  EXPECT_EQ(h.call("plugin:dialog|save", "{}").json, "null");  // cancelled

  // Unlike unlisten with an unknown id, which answers null, closing an unknown resource is an
  // error that names its number.
  EXPECT_EQ(h.call("plugin:resources|close", R"({"rid":3})").json, R"("Resource 3 not found")");
  EXPECT_EQ(h.call("plugin:app|identifier").json, R"("com.kestro.launcher")");

  // The headless shell only records the request, so the test keeps running and can read it
  // afterwards.
  EXPECT_TRUE(h.call("plugin:process|restart").ok);
  EXPECT_TRUE(h.shell().restart_requested());
}

}  // namespace
}  // namespace kestro::webview
