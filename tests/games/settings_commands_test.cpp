/*
 * Drives the launcher's game commands the way the UI does, by command name and JSON argument text,
 * and checks the JSON text that comes back. The fixture puts one game into the app's RepoState.
 * Tests then compare a command's answer with that state, with the list from get_games and with the
 * settings.json on disk, all inside a sandbox. Within a test the calls build on each other, so a
 * later expectation often rests on what an earlier call stored.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "core/catalog/assets.hpp"
#include "core/catalog/repo_state.hpp"
#include "support/app_harness.hpp"
#include "support/sandbox.hpp"

namespace kestro::catalog {
namespace {

class GamesCommands : public ::testing::Test {
 protected:
  // Runs after both members below are built, so the app and its RepoState already exist here.
  // Fields left unset keep their defaults, which tests rely on, such as auto_update being true.
  GamesCommands() {
    Game g;
    g.uid = "vizoz";
    g.name = "Vizoz";
    repo().replace_games({g});
  }
  // The app owns the state. The reference is fetched anew at each use and the pointer is not
  // checked, so the app must have registered a RepoState.
  RepoState& repo() { return *harness.app().try_state<RepoState>(); }

  // Declared before the harness on purpose: members are built in order and destroyed in reverse,
  // so the sandbox is in place before the app starts and outlives it.
  test::Sandbox sandbox;
  test::AppHarness harness;
};

TEST_F(GamesCommands, SettingsChangesAnswerNullOrTheErrorText) {
  auto a = harness.call(
      "update_game_graphics_settings",
      R"({"gameUid":"vizoz","graphics":{"preset":"high","resolution":"1280x720","fullscreen":false,"vsync":true}})");
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(repo().find("vizoz")->settings.graphics, (GameGraphicsSettings{"high", "1280x720", false, true}));

  // The blanks around the colour are trimmed before it is stored.
  a = harness.call("update_game_accent_color", R"({"gameUid":"vizoz","accentColor":" #C0FFEE "})");
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_EQ(repo().find("vizoz")->settings.accent_color_override, "#C0FFEE");
  // Leaving accentColor out is valid and clears the override, unlike the missing autoUpdate below,
  // which is an error.
  a = harness.call("update_game_accent_color", R"({"gameUid":"vizoz"})");
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_FALSE(repo().find("vizoz")->settings.accent_color_override);

  a = harness.call("update_game_auto_update", R"({"gameUid":"nope","autoUpdate":false})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"("IO error: Game not found")");

  // Malformed arguments never reach the catalogue.
  for (const char* args : {R"({"gameUid":"vizoz","autoUpdate":"no"})", R"({"gameUid":"vizoz"})"}) {
    a = harness.call("update_game_auto_update", args);
    EXPECT_FALSE(a.ok) << args;
  }
  // The graphics object must be complete: without vsync the call fails, and the error names the
  // missing member.
  a = harness.call("update_game_graphics_settings",
                   R"({"gameUid":"vizoz","graphics":{"preset":"high","resolution":"1280x720","fullscreen":false}})");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.json.find("vsync"), std::string::npos) << a.json;
  a = harness.call("update_game_graphics_settings", R"({"gameUid":"vizoz","graphics":null})");
  EXPECT_FALSE(a.ok);
  // Still the default, since each auto-update call above was refused, including the one that sent
  // false for an unknown uid.
  EXPECT_TRUE(repo().find("vizoz")->settings.auto_update);
}

// The list the UI reads and the file the next refresh and launch read agree after every call,
// and a refused call changes neither.
TEST_F(GamesCommands, AutoConnectServerAndLanguageChangeTheListAndTheFileTogether) {
  const auto file = sandbox.data_dir() / "repositories" / "vizoz" / "settings.json";
  struct Case {
    const char* command;
    std::string args;      // after "gameUid"
    std::string answer;    // "null" or the error text's JSON
    const char* key;       // the settings member the call writes
    nlohmann::json value;  // its value afterwards (in the file and in get_games)
  };
  // The order of the rows matters, as each starts from what the previous ones stored. 7 is stored
  // as 2 and -3 as 0, the nearest ends of the range. 2147483648 is one more than a signed 32-bit
  // integer holds, so it is refused as an argument instead of being clamped, and the 1 from the
  // row before stays. Likewise a blank server leaves "eu-1" in place, while an unknown key such as
  // "nowhere" is accepted.
  const Case cases[] = {
      {"update_game_auto_connect_type", R"("autoConnectType":7)", "null", "autoConnectType", 2},
      {"update_game_auto_connect_type", R"("autoConnectType":-3)", "null", "autoConnectType", 0},
      {"update_game_auto_connect_type", R"("autoConnectType":1)", "null", "autoConnectType", 1},
      {"update_game_auto_connect_type", R"("autoConnectType":2147483648)", "", "autoConnectType", 1},
      {"update_game_selected_server", R"("server":"  eu-1 ")", "null", "selectedServer", "eu-1"},
      {"update_game_selected_server", R"("server":"   ")", R"("IO error: Server key is empty")", "selectedServer",
       "eu-1"},
      {"update_game_selected_server", R"("server":"nowhere")", "null", "selectedServer", "nowhere"},
      {"update_game_language", R"("language":"\tde\n")", "null", "language", "de"},
      {"update_game_language", R"("language":" ")", R"("IO error: Language is empty")", "language", "de"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const auto a = harness.call(c.command, R"({"gameUid":"vizoz",)" + c.args + "}");
    // An empty answer marks a call refused while its arguments are read; only part of that error
    // text is compared.
    if (c.answer.empty()) {
      EXPECT_FALSE(a.ok);
      EXPECT_NE(a.json.find("invalid args"), std::string::npos) << a.json;
    } else {
      EXPECT_EQ(a.ok, c.answer == "null");
      EXPECT_EQ(a.json, c.answer);
    }
    const auto listed = nlohmann::json::parse(harness.call("get_games").json);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["settings"][c.key], c.value);
    EXPECT_EQ(nlohmann::json::parse(test::read_file(file))[c.key], c.value);
  }

  // A uid in another letter case is another game.
  const std::string before = test::read_file(file);
  EXPECT_EQ(harness.call("update_game_auto_connect_type", R"({"gameUid":"VIZOZ","autoConnectType":0})").json,
            R"("IO error: Game not found")");
  EXPECT_EQ(harness.call("update_game_selected_server", R"({"gameUid":"Vizoz","server":"eu"})").json,
            R"("IO error: Game not found")");
  EXPECT_EQ(harness.call("update_game_language", R"({"gameUid":"vizoZ","language":"en"})").json,
            R"("IO error: Game not found")");
  EXPECT_EQ(test::read_file(file), before);

  // Without a data directory the file cannot be written and the list keeps its settings.
  sandbox.env().unset("KESTRO_LAUNCHER_DATA_DIR");
  sandbox.env().unset("XDG_CONFIG_HOME");
  sandbox.env().unset("HOME");
  EXPECT_EQ(harness.call("update_game_language", R"({"gameUid":"vizoz","language":"en"})").json,
            R"("Data directory not found")");
  // The last language the table above stored successfully.
  EXPECT_EQ(repo().find("vizoz")->settings.language, "de");
}

// A text a per-game setting keeps is one line of at most 256 bytes: anything else is refused and
// neither the list nor the file changes.
TEST_F(GamesCommands, HostileTextsAreRefusedAndNothingIsStored) {
  // Stores a valid value first, so that the settings file exists and there is a baseline to
  // compare with after each refusal.
  ASSERT_TRUE(harness.call("update_game_language", R"({"gameUid":"vizoz","language":"de"})").ok);
  const auto file = sandbox.data_dir() / "repositories" / "vizoz" / "settings.json";
  const std::string stored = test::read_file(file);
  const std::string listed = harness.call("get_games").json;
  const std::string mib(1 << 20, 'x');
  const std::string longest(256, 'x');
  // Starts from a valid object and replaces one member, so a refusal can only be due to that
  // member.
  const auto graphics = [](const char* member, const std::string& value) {
    nlohmann::json g{{"preset", "high"}, {"resolution", "1280x720"}, {"fullscreen", false}, {"vsync", true}};
    g[member] = value;
    return g;
  };
  const struct {
    const char* command;
    const char* what;
    // A std::function because the two graphics entries capture the helper above and so cannot be
    // plain function pointers.
    std::function<nlohmann::json(const std::string&)> args;
  } commands[] = {
      {"update_game_language", "language",
       [](const std::string& v) {
         return nlohmann::json{{"language", v}};
       }},
      {"update_game_selected_server", "server key",
       [](const std::string& v) {
         return nlohmann::json{{"server", v}};
       }},
      {"update_game_accent_color", "accent color",
       [](const std::string& v) {
         return nlohmann::json{{"accentColor", v}};
       }},
      {"update_game_graphics_settings", "graphics preset",
       [&](const std::string& v) {
         return nlohmann::json{{"graphics", graphics("preset", v)}};
       }},
      {"update_game_graphics_settings", "resolution",
       [&](const std::string& v) {
         return nlohmann::json{{"graphics", graphics("resolution", v)}};
       }},
  };
  const struct {
    const char* name;
    // The NUL row passes its length of 3 explicitly; built from the bare literal, the string would
    // end at the NUL and hold just "e".
    std::string value;
    const char* reason;
  } values[] = {
      {"NUL", std::string("e\0n", 3), "holds a control character"}, {"ESC", "\x1b[31men", "holds a control character"},
      {"line break", "en\nfr", "holds a control character"},        {"1 MiB", mib, "longer than 256 bytes"},
      {"257 bytes", longest + "x", "longer than 256 bytes"},
  };
  for (const auto& c : commands) {
    for (const auto& v : values) {
      SCOPED_TRACE(std::string(c.command) + " " + c.what + " " + v.name);
      nlohmann::json args = c.args(v.value);
      args["gameUid"] = "vizoz";
      // dump() writes control characters as JSON escapes, so the arguments stay valid JSON and the
      // refusal comes from the check on the text, not from the parser.
      const auto a = harness.call(c.command, args.dump());
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.json, test::quoted(std::string("IO error: Invalid ") + c.what + ": " + v.reason));
      EXPECT_EQ(test::read_file(file), stored);
      EXPECT_EQ(harness.call("get_games").json, listed);
    }
  }
  // Exactly 256 bytes is still accepted, for the accent colour too, which need not look like a
  // colour. This runs last because these calls change the file and list that the loop above
  // compares with its baseline.
  for (const auto& c : commands) {
    nlohmann::json args = c.args(longest);
    args["gameUid"] = "vizoz";
    EXPECT_TRUE(harness.call(c.command, args.dump()).ok) << c.command << " " << c.what;
  }
}

TEST_F(GamesCommands, AssetPathAnswersAFileUrl) {
  // Only the icon is created, so the logo asked for below has no file to answer with.
  test::write_file(game_asset_paths("vizoz")->icon, "png");
  auto a = harness.call("get_asset_path", R"({"gameUid":"vizoz","assetType":"icon"})");
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "\"" + file_url(game_asset_paths("vizoz")->icon) + "\"");
  a = harness.call("get_asset_path", R"({"gameUid":"vizoz","assetType":"logo"})");
  EXPECT_EQ(a.json, R"("Asset not found: logo")");
}

TEST_F(GamesCommands, CheckGameUpdateComparesTheInstalledVersion) {
  const auto dir = sandbox.root() / "Vizoz";
  std::filesystem::create_directories(dir);
  const auto version_file = [](const std::string& v) {
    return R"({"version":")" + v + R"(","installedAt":1,"platform":"windows"})";
  };
  struct Case {
    const char* what;
    std::string install_path;
    std::optional<std::string> latest;
    std::optional<std::string> version_json;
    // Whether .hashes.json is present. It alone tells "version unknown" (answer true) from "not
    // installed" (answer false) when there is no version file.
    bool hashes;
    const char* answer;
  };
  // The install path is trimmed, so a blank one counts as none and a padded one still finds the
  // folder. Versions are compared exactly: "1.0 " differs from "1.0" and reports an update.
  const Case cases[] = {
      {"blank install path", "   ", "1.0", version_file("0.9"), true, "false"},
      {"no latest version", dir.string(), std::nullopt, version_file("0.9"), true, "false"},
      {"not installed", dir.string(), "1.0", std::nullopt, false, "false"},
      {"version unknown", dir.string(), "1.0", std::nullopt, true, "true"},
      {"up to date", " " + dir.string() + " ", "1.0", version_file("1.0"), false, "false"},
      {"behind", dir.string(), "1.0", version_file("0.9"), false, "true"},
      {"latest differs by a space", dir.string(), "1.0 ", version_file("1.0"), false, "true"},
  };
  for (const auto& c : cases) {
    // The rows share one folder, so files left by the previous row must go first. Removing a file
    // that does not exist is not an error.
    std::filesystem::remove(dir / ".version.json");
    std::filesystem::remove(dir / ".hashes.json");
    if (c.version_json) test::write_file(dir / ".version.json", *c.version_json);
    if (c.hashes) test::write_file(dir / ".hashes.json", "{}");
    // Works on a copy, because replace_games swaps the whole list, including the game that find
    // returned.
    Game g = *repo().find("vizoz");
    g.settings.install_path = c.install_path;
    g.latest_version = c.latest;
    repo().replace_games({g});
    const auto a = harness.call("check_game_update", R"({"gameUid":"vizoz"})");
    EXPECT_TRUE(a.ok) << c.what;
    EXPECT_EQ(a.json, c.answer) << c.what;
  }
  const auto a = harness.call("check_game_update", R"({"gameUid":"river"})");
  EXPECT_FALSE(a.ok);
  // This command words an unknown game differently from the settings commands: no "IO error"
  // prefix, and the uid is included.
  EXPECT_EQ(a.json, R"("Game not found: river")");
}

}  // namespace
}  // namespace kestro::catalog
