/*
 * Checks how the launcher turns start-up on and off through a desktop autostart entry. The quoting
 * of command lines is tested alone, as a table. The other tests share a fixture whose environment
 * points the registry key at a sandbox folder and the start-up program at a made-up path, so
 * apply_start_on_boot writes and removes a real file there. Tests change these variables between
 * calls and expect the next call to follow the new value. A registry wrapper that refuses removals
 * covers the error path.
 */
#include "core/settings/start_on_boot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>

#include "support/expected_of.hpp"
#include "support/sandbox.hpp"

namespace kestro::settings {
namespace {

namespace fs = std::filesystem;

TEST(DesktopExec, QuotesAndEscapesByTheDesktopEntryRules) {
  struct Case {
    // Quotes around the whole text only delimit the program, so a quote between them belongs to
    // the path.
    const char* command_line;
    // The text expected after Exec=. One backslash in a path ends as four: quoting makes it two,
    // and the string escapes double each. A percent sign is doubled because a single one starts a
    // field code, yet it calls for no quotes, while a semicolon calls for quotes but no escape.
    const char* exec;
  } cases[] = {
      {"/usr/bin/kestro-launcher", "/usr/bin/kestro-launcher"},
      {"\"/opt/my games/kestro\"", "\"/opt/my games/kestro\""},
      // Quote, backtick, dollar and backslash get a backslash inside the quotes, and then every
      // backslash is doubled by the string escapes.
      {"\"/opt/a b/k\"es\"", "\"/opt/a b/k\\\\\"es\""},
      {"/opt/$HOME/`x`", "\"/opt/\\\\$HOME/\\\\`x\\\\`\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/100%/k", "/opt/100%%/k"},
      {"/opt/semi;colon", "\"/opt/semi;colon\""},
      {"/opt/new\nline", "\"/opt/new\\nline\""},
  };
  // The command line is printed on a mismatch, since every case fails on the same source line.
  for (const auto& c : cases) EXPECT_EQ(platform::desktop_exec_value(c.command_line), c.exec) << c.command_line;
}

class StartOnBoot : public ::testing::Test {
 protected:
  StartOnBoot() {
    // The key is a folder path here, so the test can look at the entry directly on disk.
    sandbox.env().set("KESTRO_LAUNCHER_STARTUP_REGISTRY_KEY", key().string());
    // The space forces quotes and the inner quote forces escapes, so one path exercises both.
    sandbox.env().set("KESTRO_LAUNCHER_STARTUP_EXE", "/opt/kestro games/kes\"tro");
  }
  fs::path key() const { return sandbox.root() / "autostart"; }
  fs::path entry() const { return key() / "kestro-launcher.desktop"; }

  test::Sandbox sandbox;
};

TEST_F(StartOnBoot, OnWritesARealAutostartEntryAndOffRemovesIt) {
  ASSERT_TRUE(apply_start_on_boot(true));
  // The whole file is compared, so line order counts too. The command line stands there twice:
  // escaped in Exec for the desktop, and unescaped in the launcher's own field, the form that
  // read_string returns below.
  EXPECT_EQ(test::read_file(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Kestro Launcher\n"
            "Exec=\"/opt/kestro games/kes\\\\\"tro\"\n"
            "Terminal=false\n"
            "X-Kestro-Registry-Value=\"/opt/kestro games/kes\"tro\"\n");
  platform::AutostartRegistry registry;
  EXPECT_EQ(registry.read_string(key().string(), kStartupValueName).value(), "\"/opt/kestro games/kes\"tro\"");

  ASSERT_TRUE(apply_start_on_boot(false));
  EXPECT_FALSE(fs::exists(entry()));
  // Only the entry goes; the folder stays because other programs may keep their autostart entries
  // in it.
  EXPECT_TRUE(fs::is_directory(key()));
}

TEST_F(StartOnBoot, APresentValueIsKeptOnlyWhenItNamesThisLauncher) {
  ASSERT_TRUE(apply_start_on_boot(true));
  const std::string first = test::read_file(entry());
  ASSERT_TRUE(apply_start_on_boot(true));
  // Equal content is all this asks for: leaving the file alone and rewriting it identically both
  // pass.
  EXPECT_EQ(test::read_file(entry()), first);

  // An entry left by another program (or an older place of this one) would start that program:
  // it is rewritten to start this launcher.
  sandbox.env().set("KESTRO_LAUNCHER_STARTUP_EXE", "/usr/bin/other");
  ASSERT_TRUE(apply_start_on_boot(true));
  // The newlines on both sides make this match a full line, so quotes or extra text around the
  // path would fail it.
  EXPECT_NE(test::read_file(entry()).find("\nExec=/usr/bin/other\n"), std::string::npos) << test::read_file(entry());

  // An entry of the same name that holds no launcher value counts as absent and is replaced.
  test::write_file(entry(), "[Desktop Entry]\nType=Application\nExec=/bin/false\n");
  ASSERT_TRUE(apply_start_on_boot(true));
  // The variable still names /usr/bin/other from the step above, so that is the program expected
  // here.
  EXPECT_NE(test::read_file(entry()).find("\nExec=/usr/bin/other\n"), std::string::npos);

  // Off with no key at all creates nothing.
  fs::remove_all(key());
  ASSERT_TRUE(apply_start_on_boot(false));
  EXPECT_FALSE(fs::exists(key()));
}

TEST_F(StartOnBoot, CommandLineComesFromTheVariableOrTheRunningExecutable) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  // Must hold before the cast below, which would turn a -1 into a huge length.
  ASSERT_GT(n, 0);
  // readlink writes no terminating null, so the string is built from the returned length.
  const std::string exe(self, static_cast<std::size_t>(n));

  // Not the running program (that may be kestro-invoke or a test) but the launcher beside it.
  const std::string launcher = (fs::path(exe).parent_path() / "kestro-launcher").string();
  // A variable of blanks only counts as not set, which brings in the launcher beside the running
  // program.
  sandbox.env().set("KESTRO_LAUNCHER_STARTUP_EXE", " \t ");
  // The build folder decides whether the path holds a space, so the expected text is quoted only
  // when it does.
  EXPECT_EQ(startup_command_line().value(),
            launcher.find(' ') == std::string::npos ? launcher : "\"" + launcher + "\"");
  // A value that is not blank is taken untrimmed: the leading space stays part of the path and
  // forces the quotes.
  sandbox.env().set("KESTRO_LAUNCHER_STARTUP_EXE", " /usr/bin/kestro");
  EXPECT_EQ(startup_command_line().value(), "\" /usr/bin/kestro\"");
  // A tab forces quotes just as a space does.
  sandbox.env().set("KESTRO_LAUNCHER_STARTUP_EXE", "/usr/bin/kestro\tlauncher");
  EXPECT_EQ(startup_command_line().value(), "\"/usr/bin/kestro\tlauncher\"");
}

TEST_F(StartOnBoot, TheRunKeyIsTheSessionsAutostartFolder) {
  sandbox.env().unset("KESTRO_LAUNCHER_STARTUP_REGISTRY_KEY");
  EXPECT_EQ(startup_registry_key(), "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  ASSERT_TRUE(apply_start_on_boot(true));
  // The default key is a Windows registry name, and it maps to the autostart folder under the
  // sandbox's roaming folder.
  EXPECT_TRUE(fs::exists(sandbox.root() / "roaming" / "autostart" / "kestro-launcher.desktop"));
  sandbox.env().set("KESTRO_LAUNCHER_STARTUP_REGISTRY_KEY", "");
  EXPECT_EQ(test::error_of(apply_start_on_boot(true)), "IO error: No such file or directory (os error 2)");
}

// The session's entries, with removals that fail.
class UndeletableRegistry final : public platform::StartupRegistry {
 public:
  Expected<void, util::IoError> open_key(std::string_view key, platform::KeyAccess access) override {
    return real.open_key(key, access);
  }
  Expected<std::string, util::IoError> read_string(std::string_view key, std::string_view name) override {
    return real.read_string(key, name);
  }
  Expected<void, util::IoError> delete_value(std::string_view, std::string_view) override {
    // EACCES is error 13 on Linux, which gives the text the test below expects.
    return unexpected(util::IoError::from_errno(EACCES));
  }
  Expected<void, util::IoError> create_key(std::string_view key) override { return real.create_key(key); }
  Expected<void, util::IoError> set_string(std::string_view key, std::string_view name,
                                           std::string_view data) override {
    return real.set_string(key, name, data);
  }
  // Takes the other operations, so that turning on writes a real file that must survive the
  // refused removal.
  platform::AutostartRegistry real;
};

TEST_F(StartOnBoot, AFailedRemovalIsReported) {
  UndeletableRegistry registry;
  ASSERT_TRUE(apply_start_on_boot(registry, true));
  EXPECT_EQ(test::error_of(apply_start_on_boot(registry, false)), "IO error: Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(entry()));
}

}  // namespace
}  // namespace kestro::settings
