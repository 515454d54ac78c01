/*
 * Exercises the settings file on disk: where it lives, how it is loaded, saved and changed, and
 * what remains after a failure. The tests work inside a sandbox whose environment decides the
 * configuration folder, put settings.json there by hand or through a save, and read it back.
 * load_settings_blocking reports an error, while load_settings_or_default turns the same failure
 * into the defaults, so several tests run both on one file. Changes go through modify_settings,
 * which loads, runs a callback and saves only when the callback asks for it.
 */
#include "core/settings/settings_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/expected_of.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"

namespace kestro::settings {
namespace {

namespace fs = std::filesystem;

// Flattens a load into one string, so that a table row can expect either outcome with the same
// comparison: the compact JSON on success, or "ERR " and the error's display text.
std::string load_text() {
  auto s = load_settings_blocking();
  return s ? settings_to_ipc_json(*s).value() : "ERR " + s.error().display();
}

TEST(SettingsStore, FilePathFollowsTheConfigFolder) {
  test::Sandbox sb;
  // Blanks around the override are trimmed: the path expected below has none.
  sb.env().set("KESTRO_LAUNCHER_CONFIG_DIR", "  " + (sb.root() / "conf").string() + " \t");
  EXPECT_EQ(settings_file_path().value(), sb.root() / "conf" / "settings.json");
  // An override made only of blanks counts as unset, so the path falls back to the user's
  // configuration folder.
  sb.env().set("KESTRO_LAUNCHER_CONFIG_DIR", "   ");
  EXPECT_EQ(settings_file_path().value(), sb.root() / "roaming" / "kestro-launcher" / "settings.json");

  // The override is still blank here, so removing both variables leaves nothing to build the
  // folder from. Load and save report that, while the fallback loader still returns the defaults.
  sb.env().unset("XDG_CONFIG_HOME");
  sb.env().unset("HOME");
  EXPECT_EQ(test::error_of(settings_file_path()).display(), "Config directory not found");
  EXPECT_EQ(load_text(), "ERR Config directory not found");
  EXPECT_EQ(test::error_of(save_settings_blocking(settings_default())).display(), "Config directory not found");
  EXPECT_EQ(load_settings_or_default(), settings_default());
}

TEST(SettingsStore, MissingFileGivesDefaultsAndCreatesNothing) {
  test::Sandbox sb;
  test::LogCapture logs;
  EXPECT_EQ(load_settings_blocking().value(), settings_default());
  EXPECT_EQ(load_settings_or_default(), settings_default());
  // Checked after both loads, so neither may create the folder as a side effect.
  EXPECT_FALSE(fs::exists(sb.config_dir()));
  // Only the reporting loader logs.
  EXPECT_EQ(logs.messages_containing("Settings file not found, using defaults").size(), 1u);
  // Stops the test before lines()[0] would index an empty list.
  ASSERT_FALSE(logs.lines().empty());
  EXPECT_EQ(logs.lines()[0].target, kSettingsLogTarget);
  EXPECT_EQ(logs.lines()[0].level, log::Level::Info);
}

// One row: the bytes placed in settings.json and what load_text must return for them. "defaults"
// is a marker swapped for the real JSON in the loop, because that text contains a sandbox path.
struct FileCase {
  const char* name;
  std::string content;
  std::string expected;  // "defaults", or the loader's error text
};

TEST(SettingsStore, BrokenFilesFailOrFallBack) {
  const FileCase cases[] = {
      {"empty object", "{}", "defaults"},
      {"empty file", "", "ERR JSON error: EOF while parsing a value at line 1 column 0"},
      {"broken document", "{\n  \"fontScale\": 300\n}",
       "ERR JSON error: invalid value: integer `300`, expected u8 at line 2 column 18"},
      {"trailing text", "{} {}", "ERR JSON error: trailing characters at line 1 column 4"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "ERR JSON error: expected value at line 1 column 1"},
      {"not UTF-8", "{\"language\":\"\xFF\"}", "ERR IO error: stream did not contain valid UTF-8"},
  };
  test::Sandbox sb;
  const fs::path file = sb.config_dir() / "settings.json";
  const std::string defaults = settings_to_ipc_json(settings_default()).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(file, c.content);
    EXPECT_EQ(load_text(), c.expected == "defaults" ? defaults : c.expected);
    EXPECT_EQ(load_settings_or_default(), settings_default());
    EXPECT_EQ(test::read_file(file), c.content) << "a broken file stays until the next save";
  }
}

TEST(SettingsStore, UnreadableAndUnexaminableFiles) {
  test::Sandbox sb;
  const fs::path file = sb.config_dir() / "settings.json";
  // Only a regular file is read: a FIFO would hang the start, a device would never end, and a
  // file past the store's limit is refused before it fills the memory.
  fs::create_directories(sb.config_dir());
  const std::string refused = "ERR IO error: " + file.string() + " is not a regular file";
  // Each row pairs an expected error with a closure that puts the obstacle at the same path. The
  // last file is "{}" plus 4194304 spaces, two bytes over the limit; its text is valid JSON, so
  // only the size can get it refused.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {refused, [&] { fs::create_directories(file); }},
      {refused, [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {refused, [&] { fs::create_symlink("/dev/zero", file); }},
      {"ERR IO error: " + file.string() + " is larger than 4194304 bytes",
       [&] { test::write_file(file, "{}" + std::string(4 * 1024 * 1024, ' ')); }},
  };
  for (const auto& [expected, make] : cases) {
    SCOPED_TRACE(expected);
    make();
    EXPECT_EQ(load_text(), expected);
    EXPECT_EQ(load_settings_or_default(), settings_default());
    // The next row needs the path free: mkfifo and create_symlink fail on an existing name.
    fs::remove(file);
  }
  // A link loop cannot even be examined: it counts as absent.
  fs::create_symlink("settings.json", file);
  // The link names itself, so following it never reaches a file. The reporting loader must give
  // the defaults here, not an error.
  EXPECT_EQ(load_settings_blocking().value(), settings_default());
}

TEST(SettingsStore, SaveWritesThePrettyFormAndReadsBack) {
  test::Sandbox sb;
  test::LogCapture logs;
  Settings s = settings_default();
  s.language = "de";
  // Zero is a stored value distinct from the unset limit of the defaults, and must survive the
  // round trip.
  s.max_download_speed = 0;
  s.quick_actions_preferences.pinned_games = {"g"};
  ASSERT_TRUE(save_settings_blocking(s));
  const fs::path file = sb.config_dir() / "settings.json";
  const std::string written = test::read_file(file);
  EXPECT_EQ(written, settings_to_pretty_json(s).value());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(written.rfind("{\n  \"language\": \"de\",\n", 0), 0u);
  EXPECT_EQ(load_settings_blocking().value(), s);
  EXPECT_EQ(load_settings_or_default(), s);
  EXPECT_EQ(logs.messages_containing("Saved settings to " + file.string()).size(), 1u);
  EXPECT_EQ(logs.messages_containing("Loaded settings from " + file.string()).size(), 1u);

  // The record is written as given, not normalised.
  s.install_locations.clear();
  // Loading would put a default location back into an empty list, so the check reads the file's
  // text instead of a reloaded record.
  ASSERT_TRUE(save_settings_blocking(s));
  EXPECT_NE(test::read_file(file).find("\"installLocations\": []"), std::string::npos);
}

TEST(SettingsStore, FailedSavesLeaveTheFile) {
  test::Sandbox sb;
  ASSERT_TRUE(save_settings_blocking(settings_default()));
  const fs::path file = sb.config_dir() / "settings.json";
  const std::string before = test::read_file(file);

  Settings bad = settings_default();
  // The byte FF never occurs in UTF-8, so the record cannot become JSON and the existing file must
  // keep its bytes.
  bad.install_path = "/games/\xFF";
  EXPECT_EQ(test::error_of(save_settings_blocking(bad)).display(),
            "JSON error: path contains invalid UTF-8 characters");
  EXPECT_EQ(test::read_file(file), before);

  // A configuration folder below a file cannot be created.
  sb.env().set("KESTRO_LAUNCHER_CONFIG_DIR", (file / "sub").string());
  // The parent of "sub" is settings.json itself, a regular file, hence the "Not a directory"
  // error.
  EXPECT_EQ(test::error_of(save_settings_blocking(settings_default())).display(),
            "IO error: Not a directory (os error 20)");
  // The path was computed before the variable changed, so this still reads the first file.
  EXPECT_EQ(test::read_file(file), before);
}

// A process saving two documents in turn is killed at random moments: the file always holds
// one of them whole.
TEST(SettingsStore, SaveKilledMidwayLeavesAWholeFile) {
  test::Sandbox sb;
  const Settings small = settings_default();
  Settings large = settings_default();
  // 20000 names of 17 characters make this document hundreds of kilobytes longer than the small
  // one, so a mixture or a cut-off write equals neither.
  large.quick_actions_preferences.pinned_games.assign(20000, "a-pinned-game-uid");
  // Gives the first child a whole file to replace, even if it is killed before its first save
  // ends.
  ASSERT_TRUE(save_settings_blocking(small));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> delay_us(100, 5000);
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this loop normally. A failed save ends it through _exit, which skips
    // the destructors and exit handlers inherited from the parent.
    if (child == 0) {
      for (int i = 0;; ++i) {
        if (!save_settings_blocking(i % 2 ? small : large)) ::_exit(3);
      }
    }
    // Killed at a random instant of its saves, whatever the machine's speed.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that stopped through _exit(3) was not ended by a signal, so a failing save shows up
    // here rather than as a damaged file.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped on its own with status " << status;
    const auto now = load_settings_blocking();
    ASSERT_TRUE(now) << "round " << round << ": " << now.error().display();
    ASSERT_TRUE(*now == small || *now == large) << "round " << round;
  }
}

// Changes made at the same time all land: each load-change-save holds the settings lock.
TEST(SettingsStore, ConcurrentChangesAreNotLost) {
  // Eight threads append 25 distinct names each, so 200 must remain. If two load-change-save
  // sequences overlapped, the later save would drop the other's name and the count would fall
  // short.
  test::Sandbox sb;
  constexpr int kThreads = 8;
  constexpr int kChanges = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kChanges; ++i) {
        auto r = modify_settings_blocking([&](Settings& s) {
          s.quick_actions_preferences.pinned_games.push_back(std::to_string(t) + "-" + std::to_string(i));
          return SettingsChange::Save;
        });
        // A failed assertion returns from this lambda only: it ends one thread's loop, and the
        // other threads go on.
        ASSERT_TRUE(r) << r.error().display();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_settings_blocking().value().quick_actions_preferences.pinned_games.size(),
            static_cast<std::size_t>(kThreads * kChanges));
}

TEST(SettingsStore, AsynchronousFormsRunOnTheRuntime) {
  test::Sandbox sb;
  Runtime rt;
  std::promise<std::vector<std::string>> done;
  // The coroutine gets its state as reference parameters, not captures: captures would live in the
  // temporary lambda object, which is gone once the spawn statement ends. Both referenced objects
  // outlive the work, since the test blocks on the future.
  rt.spawn("settings", [](Runtime& rt, std::promise<std::vector<std::string>>& done) -> Task<void> {
    std::vector<std::string> seen;
    Settings s = (co_await load_settings(rt)).value();
    s.language = "it";
    seen.push_back((co_await save_settings(rt, s)) ? "saved" : "save failed");
    bool refused = false;
    // The flag records that the callback saw the "it" saved just before. Keep must discard the
    // "xx" set here.
    auto kept = co_await modify_settings(rt, [&refused](Settings& current) {
      refused = current.language == "it";
      current.language = "xx";
      return SettingsChange::Keep;
    });
    seen.push_back(kept && refused ? "kept" : "keep failed");
    auto changed = co_await modify_settings(rt, [](Settings& current) {
      current.font_scale = 120;
      return SettingsChange::Save;
    });
    seen.push_back(changed ? "changed" : "change failed");
    // "it" shows that the kept change never reached the file, and 120 that the saved one did,
    // without disturbing the language.
    const Settings after = (co_await load_settings(rt)).value();
    seen.push_back(after.language + " " + std::to_string(after.font_scale));
    done.set_value(seen);
  }(rt, done));
  EXPECT_EQ(done.get_future().get(), (std::vector<std::string>{"saved", "kept", "changed", "it 120"}));
}

TEST(SettingsStore, FailedLoadStopsAChange) {
  test::Sandbox sb;
  test::write_file(sb.config_dir() / "settings.json", "{");
  bool called = false;
  // The load fails before the callback could run. Going on with the defaults would overwrite the
  // user's broken file, so the error is returned and the "{" stays.
  auto r = modify_settings_blocking([&](Settings&) {
    called = true;
    return SettingsChange::Save;
  });
  EXPECT_EQ(test::error_of(r).display(), "JSON error: EOF while parsing an object at line 1 column 1");
  EXPECT_FALSE(called);
  EXPECT_EQ(test::read_file(sb.config_dir() / "settings.json"), "{");
}

}  // namespace
}  // namespace kestro::settings
