/*
 * Runs the folder and disk commands through the app harness, from JSON arguments to JSON answer,
 * with settings and folders kept in a sandbox. Opening a folder is observed through a script
 * placed on PATH, which records what it was started with. The sandbox has to exist before the
 * harness starts, and the script has to be installed before the command that should find it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/folders/folder_utils.hpp"
#include "core/settings/settings_store.hpp"
#include "platform/process_spawn.hpp"
#include "support/app_harness.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"

namespace kestro::folders {
namespace {

namespace fs = std::filesystem;

// Built as JSON rather than pasted together, so quotes and other special characters in a path
// arrive intact.
std::string path_args(const fs::path& path) { return nlohmann::json{{"path", path.string()}}.dump(); }

class UtilityCommands : public ::testing::Test {
 protected:
  // Both members are already built when this body runs, so the harness starts before the settings
  // are saved. The size command still sees them because it reads the settings file on each call.
  UtilityCommands() {
    fs::create_directories(games());
    settings::Settings s = settings::settings_default();
    s.install_locations = {settings::InstallLocation{"default", "Default", games(), true}};
    s.install_path = games();
    EXPECT_TRUE(save_settings_blocking(s));
  }
  fs::path games() const { return sandbox.root() / "games"; }

  // A stand-in for xdg-open on PATH that writes its argument count and arguments to a file.
  fs::path install_fake_opener() {
    const fs::path bin = sandbox.root() / "bin";
    fs::create_directories(bin);
    // The script writes to a temporary name and renames it at the end, so a test that waits for
    // the log to exist never reads half of it.
    test::write_file(bin / "xdg-open",
                     "#!/bin/sh\n"
                     "{ echo \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > \"$OPENED.tmp\"\n"
                     "mv \"$OPENED.tmp\" \"$OPENED\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const fs::path log = sandbox.root() / "opened";
    sandbox.env().set("OPENED", log.string());
    // The fake comes first so that it wins over an installed xdg-open; the system folders stay
    // because the script needs mv.
    sandbox.env().set("PATH", bin.string() + ":/usr/bin:/bin");
    return log;
  }

  // Declared before the harness, so it is built first and destroyed last: the app never outlives
  // its folders.
  test::Sandbox sandbox;
  test::AppHarness harness;
};

TEST_F(UtilityCommands, OpenFolderStartsTheOpenerWithThePathAsOneArgument) {
  const fs::path log = install_fake_opener();
  // A shell would split this name at the spaces and the semicolon, run $(id) and expand the star.
  // The logged count of 1 shows that the path reached the opener whole.
  const fs::path folder = games() / "Vizoz \"x\"; touch pwned $(id) *";
  fs::create_directories(folder);
  auto a = harness.call("open_folder", path_args(folder));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  // The command answers once the opener is started, not when it has finished, so the log has to be
  // waited for.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(log); }, test::kProcessWait));
  EXPECT_EQ(test::read_file(log), "1\n[" + folder.string() + "]\n");
}

TEST_F(UtilityCommands, OpenFolderRefusals) {
  const fs::path log = install_fake_opener();
  auto a = harness.call("open_folder", path_args(games() / "missing"));
  EXPECT_EQ(a.json, test::quoted("Path does not exist: " + (games() / "missing").string()));
  a = harness.call("open_folder", path_args(sandbox.root()));
  EXPECT_EQ(a.json, test::quoted("Path is outside allowed install roots."));
  a = harness.call("open_folder", path_args("games"));
  EXPECT_EQ(a.json, test::quoted("Path must be absolute."));
  // All three refusals above came before a process was started.
  EXPECT_FALSE(fs::exists(log));

  // No opener on PATH: the start fails with the system's text.
  sandbox.env().set("PATH", (sandbox.root() / "empty").string());
  a = harness.call("open_folder", path_args(games()));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, test::quoted("No such file or directory (os error 2)"));
}

// The child ends at once by itself. ESRCH is required because kill can also fail for a process
// that still exists, for example with EPERM.
TEST(SpawnDetached, TheEndedChildIsReaped) {
  Runtime rt({.workers = 1, .blocking_threads = 1});
  auto pid = platform::spawn_detached(rt, "true", {});
  ASSERT_TRUE(pid) << pid.error().text();
  // A zombie still answers signal 0; a reaped child does not.
  EXPECT_TRUE(test::eventually([&] { return ::kill(*pid, 0) != 0 && errno == ESRCH; }, test::kProcessWait));
}

TEST_F(UtilityCommands, GetFolderSizeReadsTheRootsFromTheSettingsFile) {
  fs::create_directories(games() / "River" / "bin");
  test::write_file(games() / "River" / "bin" / "river", std::string(42, 'r'));
  test::LogCapture logs;
  auto a = harness.call("get_folder_size", path_args(games() / "River"));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, R"({"size":42,"fileCount":1,"dirCount":1})");
  EXPECT_EQ(harness.call("get_folder_size", path_args(games() / "NotYet")).json,
            R"({"size":0,"fileCount":0,"dirCount":0})");
  EXPECT_EQ(harness.call("get_folder_size", path_args(sandbox.root())).json,
            test::quoted("Path is outside allowed install roots."));

  // Unreadable settings: the defaults' roots, which do not hold this folder.
  test::write_file(sandbox.config_dir() / "settings.json", "{broken");
  a = harness.call("get_folder_size", path_args(games() / "River"));
  EXPECT_EQ(a.json, test::quoted("Path is outside allowed install roots."));
  EXPECT_EQ(logs.messages_containing("Failed to load settings for folder size: JSON error: ").size(), 1u);
}

TEST_F(UtilityCommands, GetDiskSpaceTakesAnyPath) {
  auto a = harness.call("get_disk_space", path_args(sandbox.root() / "not" / "there"));
  ASSERT_TRUE(a.ok) << a.json;
  const auto info = nlohmann::json::parse(a.json);
  EXPECT_GT(info["total"].get<std::uint64_t>(), 0u);
  // Looks at the raw text, since the parsed object does not keep the order of the keys. With
  // position 0, rfind matches only at the start.
  EXPECT_EQ(a.json.rfind(R"({"available":)", 0), 0u);
  // Unlike open_folder, this command accepts relative paths and has no roots check, but the path
  // must still be a string.
  EXPECT_TRUE(harness.call("get_disk_space", path_args("relative/path")).ok);
  a = harness.call("get_disk_space", R"({"path":null})");
  EXPECT_FALSE(a.ok);
}

}  // namespace
}  // namespace kestro::folders
