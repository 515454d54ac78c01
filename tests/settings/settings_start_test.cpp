#include <gtest/gtest.h>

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
