#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/settings_store.hpp"
#include "support/app_harness.hpp"
#include "support/log_capture.hpp"
#include "support/no_free_files.hpp"
#include "support/sandbox.hpp"

namespace kestro::settings {
namespace {

namespace fs = std::filesystem;

// A folder under `under` so deep that the path of its settings file fits the system's limit on a
// path, and so does the temporary file a save writes beside it (14 characters more), while the
// name the file would be kept aside under ("settings.json.unreadable-<unix seconds>", 22 more)
// does not: whoever runs the test, only moving the file aside fails.
fs::path folder_at_the_path_limit(const fs::path& under) {
  const std::size_t file_length = PATH_MAX - 18;
  const std::size_t wanted = file_length - std::string_view("/settings.json").size();
  fs::path dir = under / "deep";
  while (dir.native().size() < wanted) {
    const std::size_t left = wanted - dir.native().size();  // a separator and a name
    dir /= std::string(left > 201 ? 150 : left - 1, 'd');
  }
  return dir;
}

std::vector<fs::path> kept_aside(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("settings.json.unreadable-")) out.push_back(e.path());
  }
  return out;
}

// A settings file the launcher cannot read is kept aside whole, the launcher starts with the
// defaults and tells so once, in the log and to the page; nothing saved later replaces the file.
TEST(SettingsAtStart, AnUnreadableFileIsKeptAsideAndTheDefaultsAreUsed) {
  Settings with_locations = settings_default();
  with_locations.install_locations.push_back(InstallLocation{"x", "Games", "/srv/games", false});
  const std::string whole = settings_to_pretty_json(with_locations).value();
  const struct {
    const char* name;
    std::string content;
    std::string reason_start;
  } cases[] = {
      {"truncated", whole.substr(0, whole.size() / 2), "JSON error: EOF while parsing"},
      {"garbage", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10), "IO error: stream did not contain valid UTF-8"},
      {"empty", "", "JSON error: EOF while parsing a value"},
      {"oversize", whole + std::string(5 << 20, ' '), "IO error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Sandbox sandbox;
    const fs::path file = sandbox.config_dir() / "settings.json";
    test::write_file(file, c.content);
    {
      test::LogCapture logs(log::Level::Warn);
      test::AppHarness harness;
      EXPECT_FALSE(fs::exists(file));
      const auto aside = kept_aside(sandbox.config_dir());
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(test::read_file(aside.front()), c.content);
      EXPECT_EQ(logs.messages_containing("could not be read").size(), 1u);

      const auto settings = harness.call("get_settings");
      ASSERT_TRUE(settings.ok) << settings.json;
      EXPECT_EQ(settings.json, settings_to_ipc_json(settings_default()).value());
      const auto notice = harness.call("take_settings_notice");
      ASSERT_TRUE(notice.ok) << notice.json;
      const auto told = nlohmann::json::parse(notice.json);
      EXPECT_EQ(told["file"], file.string());
      EXPECT_EQ(told["keptAs"], aside.front().string());
      EXPECT_TRUE(told["reason"].get<std::string>().starts_with(c.reason_start)) << told["reason"];
      EXPECT_TRUE(told["asideError"].is_null());
      EXPECT_EQ(harness.call("take_settings_notice").json, "null") << "told once";

      ASSERT_TRUE(harness.call("reset_settings").ok);
      EXPECT_EQ(test::read_file(aside.front()), c.content);
    }
    // The next start finds the saved defaults: nothing more to tell.
    test::AppHarness again;
    EXPECT_EQ(again.call("take_settings_notice").json, "null");
    EXPECT_EQ(kept_aside(sandbox.config_dir()).size(), 1u);
  }
}

// A file broken while the launcher runs fails the reads as before, and the next save keeps it
// aside instead of replacing it.
TEST(SettingsAtStart, ASaveOverAFileBrokenMeanwhileKeepsItAside) {
  test::Sandbox sandbox;
  test::AppHarness harness;
  const fs::path file = sandbox.config_dir() / "settings.json";
  ASSERT_TRUE(harness.call("update_settings", R"({"settings":{"language":"en"}})").ok);
  test::write_file(file, R"({"language":"en","installLocations":[{"id":"x")");
  const auto read = harness.call("get_settings");
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.json.rfind("\"JSON error: ", 0), 0u) << read.json;
  ASSERT_TRUE(harness.call("reset_settings").ok);
  const auto aside = kept_aside(sandbox.config_dir());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_file(aside.front()), R"({"language":"en","installLocations":[{"id":"x")");
  EXPECT_EQ(harness.call("take_settings_notice").json, "null") << "the start found a good file";
  EXPECT_EQ(load_settings_blocking().value(), settings_default());
}

// A file that can neither be read nor moved aside is told at the start with why it could not be
// moved, and no save replaces it: each is refused, saying so.
TEST(SettingsAtStart, AFileThatCannotBeKeptAsideIsNeverSavedOver) {
  test::Sandbox sandbox;
  const fs::path dir = folder_at_the_path_limit(sandbox.root());
  ASSERT_EQ((dir / "settings.json").native().size(), PATH_MAX - 18);
  fs::create_directories(dir);
  sandbox.env().set("KESTRO_LAUNCHER_CONFIG_DIR", dir.string());
  const fs::path file = dir / "settings.json";
  const std::string broken = R"({"language":"en","installLocations":[{"id":"x")";
  test::write_file(file, broken);

  const SettingsAtStart start = load_settings_at_start();
  EXPECT_EQ(start.settings, settings_default());
  ASSERT_TRUE(start.notice);
  EXPECT_FALSE(start.notice->kept_as);
  EXPECT_EQ(start.notice->aside_error, "File name too long (os error 36)");

  Settings changed = settings_default();
  changed.language = "en";
  const auto saved = save_settings_blocking(changed);
  ASSERT_FALSE(saved);
  const std::string error = saved.error().display();
  EXPECT_TRUE(error.starts_with("IO error: " + file.string() + " could not be read (JSON error: ")) << error;
  EXPECT_TRUE(error.ends_with(" nor moved aside (File name too long (os error 36)); it is left unchanged")) << error;
  EXPECT_EQ(test::read_file(file), broken);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A save that cannot read the file this once (the launcher at its open-file limit) leaves the
// file as it is: it neither moves a good file aside nor leaves none when the write fails too.
TEST(SettingsAtStart, ASaveThatCannotReadTheFileThisOnceLeavesItInPlace) {
  test::Sandbox sandbox;
  Settings held = settings_default();
  held.install_locations.push_back(InstallLocation{"x", "Games", "/srv/games", false});
  ASSERT_TRUE(save_settings_blocking(held));
  Settings changed = held;
  changed.language = "en";
  Expected<void, persist::PersistError> saved;
  {
    test::NoFreeFiles none;
    saved = save_settings_blocking(changed);
  }
  EXPECT_FALSE(saved);
  EXPECT_TRUE(kept_aside(sandbox.config_dir()).empty());
  EXPECT_EQ(load_settings_blocking().value(), held);
  ASSERT_TRUE(save_settings_blocking(changed));
  EXPECT_EQ(load_settings_blocking().value(), changed);
}

}  // namespace
}  // namespace kestro::settings
