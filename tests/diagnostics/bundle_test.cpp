/*
 * Checks what a diagnostic report gathers and how it is handed out. The collectors for game
 * folders and install locations are called directly on folders built in a sandbox, while the whole
 * report is requested by command name through a harness, so registration and the JSON answer are
 * exercised too. Tests that need settings or a log write those files first, then make the call and
 * compare the answer. The last tests cover input that cannot be read and report files written to a
 * chosen destination.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/diagnostics/bundle.hpp"
#include "core/diagnostics/diagnostics_commands.hpp"
#include "core/json/json.hpp"
#include "platform/system_info.hpp"
#include "support/app_harness.hpp"
#include "support/sandbox.hpp"

namespace kestro::diagnostics {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The harness gets a table with the diagnostics commands alone, filled by their own registration
// function, so a command missing from that registration fails the calls below.
dispatch::CommandTable bundle_table() {
  dispatch::CommandTable table;
  register_diagnostics_commands(table);
  return table;
}

// Each entry under `games` stands for one case. A folder counts as installed when it holds the
// version file or the hashes file; either is enough, as "river" and "retro" show.
TEST(GameHealth, ListsEveryGameFolderWithItsInstalledVersion) {
  test::Sandbox sandbox;
  const fs::path games = sandbox.root() / "games";
  test::write_file(games / "vizoz" / ".version.json", R"({"version":"5.0.3","installedAt":1,"platform":"windows"})");
  test::write_file(games / "vizoz" / ".hashes.json", "{}");
  // The version is a number here, not a string: the file still counts as present, but no installed
  // version is reported. The unparsable file in "broken" ends the same way.
  test::write_file(games / "river" / ".version.json", R"({"version":7})");
  test::write_file(games / "retro" / ".hashes.json", "{}");
  test::write_file(games / "broken" / ".version.json", "{not json");
  fs::create_directories(games / "empty");
  fs::create_directories(games / ".version.json-folder" / ".version.json");  // a folder counts as present
  // A regular file among the folders is not a game, so the eight entries made here give seven
  // games.
  test::write_file(games / "plain-file", "");
  // A link to a folder is followed, so "linked" reports the hashes file of "retro" but keeps its
  // own name and path.
  fs::create_symlink(games / "retro", games / "linked");

  GameHealth health = collect_game_health(games);
  // Folders are listed in no fixed order, so they are sorted to match the `expected` table. The
  // dot of ".version.json-folder" sorts before the letters, which puts it first.
  std::sort(health.games.begin(), health.games.end(),
            [](const auto& a, const auto& b) { return a.game_uid < b.game_uid; });
  ASSERT_EQ(health.games.size(), 7u);
  EXPECT_EQ(health.total_games, 7u);
  // Only "empty" has neither file, which leaves six of the seven.
  EXPECT_EQ(health.installed_games, 6u);
  const struct {
    const char* uid;
    bool installed, hashes, version;
    std::optional<std::string> installed_version;
  } expected[] = {
      {".version.json-folder", true, false, true, std::nullopt},
      {"broken", true, false, true, std::nullopt},
      {"empty", false, false, false, std::nullopt},
      {"linked", true, true, false, std::nullopt},
      {"retro", true, true, false, std::nullopt},
      {"river", true, false, true, std::nullopt},
      {"vizoz", true, true, true, "5.0.3"},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& got = health.games[i];
    const auto& want = expected[i];
    EXPECT_EQ(got.game_uid, want.uid);
    EXPECT_EQ(got.installed, want.installed) << want.uid;
    EXPECT_EQ(got.hashes_exist, want.hashes) << want.uid;
    EXPECT_EQ(got.version_exists, want.version) << want.uid;
    EXPECT_EQ(got.installed_version, want.installed_version) << want.uid;
    EXPECT_TRUE(got.path_exists);
    EXPECT_EQ(got.install_path, (games / want.uid).string());
  }
  // After the sort the last game is "vizoz", the one record with an installed version. Both sides
  // are parsed, so the order of the members plays no part in this comparison.
  EXPECT_EQ(Json::parse(kestro::json::to_compact(health.games.back())),
            Json::parse(R"({"gameUid":"vizoz","installed":true,"installPath":")" + (games / "vizoz").string() +
                        R"(","pathExists":true,"hashesExist":true,"versionExists":true,"installedVersion":"5.0.3"})"));

  // A games folder that does not exist gives an empty record with zero totals, not an error.
  const GameHealth none = collect_game_health(sandbox.root() / "missing");
  EXPECT_EQ(kestro::json::to_compact(none), R"({"totalGames":0,"installedGames":0,"games":[]})");
}

TEST(InstallLocations, AccessibleOnesCarryTheirVolumesSpace) {
  test::Sandbox sandbox;
  settings::Settings s;
  s.install_path = sandbox.root();
  // The second folder is never created, which makes that location inaccessible.
  s.install_locations = {{"default", "Main", sandbox.root(), true}, {"x1", "Gone", sandbox.root() / "gone", false}};
  const auto locations = collect_install_locations(s);
  ASSERT_EQ(locations.size(), 2u);
  EXPECT_TRUE(locations[0].accessible);
  // Both optionals must hold a value before the next line dereferences them, hence the ASSERT.
  ASSERT_TRUE(locations[0].available_space && locations[0].total_space);
  EXPECT_LE(*locations[0].available_space, *locations[0].total_space);
  // An inaccessible location stays in the list, and its two space members are written as null
  // instead of being left out. The comparison is on the text, so the order of the members counts.
  EXPECT_EQ(kestro::json::to_compact(locations[1]),
            R"({"id":"x1","name":"Gone","path":")" + (sandbox.root() / "gone").string() +
                R"(","isDefault":false,"accessible":false,"availableSpace":null,"totalSpace":null})");

  // With no locations listed, a single default one is made up from `install_path`.
  s.install_locations.clear();
  const auto fallback = collect_install_locations(s);
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].id, "default");
  EXPECT_EQ(fallback[0].name, "Default");
  EXPECT_EQ(fallback[0].path, sandbox.root().string());
  EXPECT_TRUE(fallback[0].is_default);
  EXPECT_TRUE(fallback[0].accessible);

  // A location reached through a link has the space of the volume the link leads to.
  const fs::path target = fs::path("/dev/shm") / ("kestro-test-" + sandbox.root().filename().string());
  // `create_directories` answers false when the folder already exists, and the error code keeps it
  // from throwing. On a machine where the folder cannot be made, this part is passed over.
  std::error_code ec;
  if (fs::create_directories(target, ec) && !ec) {
    fs::create_symlink(target, sandbox.root() / "linked");
    s.install_locations = {{"l1", "Linked", sandbox.root() / "linked", true}};
    const auto linked = collect_install_locations(s);
    const auto space = platform::volume_space(target.string());
    ASSERT_TRUE(space);
    ASSERT_EQ(linked.size(), 1u);
    // Only the total is compared, because the available space can change between the two readings.
    EXPECT_EQ(linked[0].total_space, space->total_bytes);
    fs::remove_all(target);
  }
}

// Members are built in the order they are declared and destroyed in reverse, so the sandbox is in
// place before the harness starts and outlasts it. Keep `sandbox_` first.
class Bundle : public ::testing::Test {
 protected:
  // An ASSERT cannot be used in a function that returns a value, so a failed call is recorded with
  // its text and the answer is parsed all the same.
  Json bundle() {
    const auto answer = harness_.call("get_diagnostic_bundle");
    EXPECT_TRUE(answer.ok) << answer.json;
    return Json::parse(answer.json);
  }
  fs::path log_file() const { return sandbox_.root() / "logs" / "kestro-launcher.log"; }

  test::Sandbox sandbox_;
  test::AppHarness harness_{bundle_table()};
};

// The bundle's paths are masked as its log lines are: no home folder in one place and not the other.
TEST_F(Bundle, MasksTheHomeFolderInItsPathsAsInItsLines) {
  // The games folder lies under the home folder, so masking should replace the front part alone:
  // <root>/home/Games/vizoz becomes <redacted>/Games/vizoz.
  const fs::path home = sandbox_.root() / "home";
  const fs::path games = home / "Games";
  test::write_file(games / "vizoz" / ".version.json", R"({"version":"5.0.3"})");
  test::write_file(
      sandbox_.config_dir() / "settings.json",
      Json{{"installPath", games.string()},
           {"installLocations",
            Json::array({Json{{"id", "mine"}, {"name", "Mine"}, {"path", games.string()}, {"isDefault", true}}})}}
          .dump());
  test::write_file(log_file(), "INFO x: installed to " + games.string() + "/vizoz\n");

  const auto answer = harness_.call("get_diagnostic_bundle");
  ASSERT_TRUE(answer.ok) << answer.json;
  // The raw answer is searched as a whole, so a home path left in a member that is not checked
  // below fails the test as well.
  EXPECT_EQ(answer.json.find(home.string()), std::string::npos) << answer.json;
  const Json b = Json::parse(answer.json);
  EXPECT_EQ(b["app"]["installPath"], "<redacted>/Games");
  EXPECT_EQ(b["gameHealth"]["games"][0]["installPath"], "<redacted>/Games/vizoz");
  EXPECT_EQ(b["installLocations"][0]["path"], "<redacted>/Games");
  EXPECT_EQ(b["recentLogs"][0], "INFO x: installed to <redacted>/Games/vizoz");
}

TEST_F(Bundle, CarriesEveryPartInItsOrder) {
  const fs::path games = sandbox_.root() / "games";
  test::write_file(games / "vizoz" / ".version.json", R"({"version":"5.0.3"})");
  test::write_file(sandbox_.config_dir() / "settings.json",
                   Json{{"installPath", games.string()}, {"debugMode", true}}.dump());
  std::string log;
  // Writes 1500 lines and tags every hundredth with rpc_port=1, which makes 15 tagged lines. The
  // numbers in the text let the checks below tell which lines were kept.
  for (int i = 1; i <= 1500; ++i) log += "line " + std::to_string(i) + (i % 100 == 0 ? " rpc_port=1" : "") + "\n";
  test::write_file(log_file(), log);

  const Json b = bundle();
  // The parsed value sorts its keys; the order on the wire is checked on the answer's text.
  const auto answer = harness_.call("get_diagnostic_bundle");
  const std::string& text = answer.json;
  // Each key must be found further on than the one before it. Starting from 0 works for the first
  // key too, since the opening brace takes that position.
  std::size_t last = 0;
  for (const char* key : {"\"timestamp\"", "\"system\"", "\"app\"", "\"gameHealth\"", "\"installLocations\"",
                          "\"recentLogs\"", "\"rpcLogs\"", "\"collectionErrors\""}) {
    const std::size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }

  EXPECT_TRUE(b["timestamp"].get<std::string>().ends_with("+00:00"));
  EXPECT_NE(b["system"]["os"], "windows");
  EXPECT_GE(b["system"]["cpuCores"].get<std::uint64_t>(), 1u);
  EXPECT_GT(b["system"]["totalMemory"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(b["app"]["version"], KESTRO_APP_VERSION);
  EXPECT_EQ(b["app"]["logPath"], log_file().string());
  EXPECT_EQ(b["app"]["configPath"], (sandbox_.config_dir() / "settings.json").string());
  EXPECT_EQ(b["app"]["debugMode"], true);
  EXPECT_EQ(b["app"]["installPath"], games.string());
  EXPECT_EQ(b["gameHealth"]["installedGames"], 1);
  EXPECT_EQ(b["gameHealth"]["games"][0]["installedVersion"], "5.0.3");
  // The settings written above name only an install path, so the one location reported comes from
  // that.
  EXPECT_EQ(b["installLocations"].size(), 1u);

  const auto recent = b["recentLogs"].get<std::vector<std::string>>();
  // The log is cut to its last 1000 lines, oldest first: 1500 - 1000 + 1 = 501 is the first one
  // kept.
  ASSERT_EQ(recent.size(), 1000u);
  EXPECT_EQ(recent.front(), "line 501");
  EXPECT_EQ(recent.back(), "line 1500 rpc_port=1");
  const auto rpc = b["rpcLogs"].get<std::vector<std::string>>();
  // The tagged lines among those 1000 are 600, 700 and so on up to 1500, which makes ten; the five
  // from 100 to 500 are gone.
  ASSERT_EQ(rpc.size(), 10u);
  EXPECT_EQ(rpc.front(), "line 600 rpc_port=1");
  EXPECT_EQ(b["collectionErrors"], Json::array());
}

TEST_F(Bundle, CollectsAroundBrokenSettingsAndAMissingLog) {
  test::write_file(sandbox_.config_dir() / "settings.json", "{\"installPath\": ");
  const Json b = bundle();
  // Exactly one error: the broken settings are listed here, whereas the missing log is told in
  // `recentLogs` instead.
  ASSERT_EQ(b["collectionErrors"].size(), 1u);
  const std::string error = b["collectionErrors"][0];
  // Only the start is compared, as the rest is the JSON parser's own wording.
  EXPECT_TRUE(error.starts_with("Failed to load settings: JSON error: ")) << error;
  // Settings that cannot be read are replaced by the defaults, so the remaining parts can still be
  // collected.
  EXPECT_EQ(b["app"]["installPath"], settings::settings_default().install_path.string());
  EXPECT_EQ(b["app"]["debugMode"], false);
  EXPECT_EQ(b["recentLogs"], Json::array({"Log file does not exist"}));
  EXPECT_EQ(b["rpcLogs"], Json::array());
}

TEST_F(Bundle, FileGoesWhereTheUserChose) {
  const fs::path folder = sandbox_.root() / "out";
  fs::create_directories(folder);
  // An existing folder as destination gets a file with a generated name, and the answer is the
  // path of that file.
  auto answer = harness_.call("generate_diagnostic_file", Json{{"destination", folder.string()}}.dump());
  ASSERT_TRUE(answer.ok) << answer.json;
  const fs::path written = Json::parse(answer.json).get<std::string>();
  EXPECT_EQ(written.parent_path(), folder);
  const std::string name = written.filename().string();
  EXPECT_TRUE(name.starts_with("kestro-diagnostic_") && name.ends_with(".json")) << name;
  const std::string text = test::read_file(written);
  EXPECT_TRUE(text.starts_with("{\n  \"timestamp\": ")) << text.substr(0, 40);
  EXPECT_FALSE(text.ends_with("\n"));

  // A destination that does not exist is taken as the file itself, and its missing parent folders
  // are created.
  const fs::path nested = sandbox_.root() / "x" / "y" / "bundle.json";
  answer = harness_.call("generate_diagnostic_file", Json{{"destination", nested.string()}}.dump());
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_TRUE(fs::is_regular_file(nested));

  // The second path runs through the file written above, which cannot serve as a folder. Both
  // cases must come back as a failure the page can read.
  for (const std::string& bad : {std::string(), (written / "inside").string()}) {
    answer = harness_.call("generate_diagnostic_file", Json{{"destination", bad}}.dump());
    EXPECT_FALSE(answer.ok);
    const Json failure = Json::parse(answer.json);
    // `value` falls back to an empty text, so an answer without a code fails the comparison
    // instead of throwing.
    EXPECT_EQ(failure.value("code", ""), "EXPORT_FAILED") << answer.json;
    EXPECT_TRUE(failure.value("message", "").starts_with("IO error: ")) << answer.json;
  }
}

}  // namespace
}  // namespace kestro::diagnostics
