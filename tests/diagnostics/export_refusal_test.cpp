#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/export_guard.hpp"
#include "support/app_harness.hpp"
#include "support/sandbox.hpp"

namespace kestro::diagnostics::export_refusal_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The launcher's stores, each game's settings and a game's own files, as a player who picks them in
// a save dialog would find them; and every export onto each.
class ExportRefusal : public ::testing::Test {
 protected:
  ExportRefusal() {
    sandbox.env().set("KESTRO_LOG_DIR", (sandbox.root() / "logs").string());
    for (const auto& [path, text] : stores()) test::write_file(path, text);
    test::write_file(game() / ".hashes.json", "{}");
  }
  fs::path game() const { return sandbox.root() / "games" / "Ember"; }
  std::vector<std::pair<fs::path, std::string>> stores() const {
    return {
        {sandbox.config_dir() / "settings.json", R"({"language":"en"})"},
        {sandbox.config_dir() / "play_sessions.json", R"({"version":1,"sessions":[]})"},
        {sandbox.data_dir() / "repositories" / "ember" / "settings.json", R"({"installPath":"/games/Ember"})"},
        {sandbox.root() / "logs" / "kestro-launcher.log", "a line\n"},
        {game() / "data" / "maps" / "harbour.map", "the game's map"},
    };
  }
  // Each export that writes a file, called with its destination.
  static std::vector<std::pair<std::string, json>> exports(const fs::path& destination) {
    return {
        {"export_activity_events_to_file", {{"filePath", destination.string()}, {"format", "json"}}},
        {"export_config_to_file", {{"destination", destination.string()}, {"redactSensitive", true}}},
        {"export_logs_to_file", {{"destination", destination.string()}}},
        {"generate_diagnostic_file", {{"destination", destination.string()}}},
    };
  }

  test::Sandbox sandbox;
  test::AppHarness harness;
};

TEST_F(ExportRefusal, NoExportReplacesAStoreOfTheLauncherOrAFileOfAGame) {
  const fs::path config = sandbox.config_dir();
  struct Target {
    fs::path destination;
    std::string code;
    fs::path folder;  // the folder the refusal names
  };
  std::vector<Target> targets;
  for (const auto& [path, text] : stores()) {
    const bool in_game = path.native().starts_with(game().native());
    const fs::path folder = in_game                                                  ? game()
                            : path.native().starts_with(config.native())             ? config
                            : path.native().starts_with(sandbox.data_dir().native()) ? sandbox.data_dir()
                                                                                     : sandbox.root() / "logs";
    targets.push_back({path, in_game ? "EXPORT_INTO_GAME_FOLDER" : "EXPORT_INTO_LAUNCHER_FOLDER", folder});
  }
  // The folders themselves (an export then writes its own name inside), one spelt with "..", and
  // one reached through a link.
  targets.push_back({config, "EXPORT_INTO_LAUNCHER_FOLDER", config});
  targets.push_back({game() / "data", "EXPORT_INTO_GAME_FOLDER", game()});
  targets.push_back(
      {sandbox.root() / "games" / ".." / "config" / "accounts.json", "EXPORT_INTO_LAUNCHER_FOLDER", config});
  fs::create_directory_symlink(config, sandbox.root() / "shortcut");
  targets.push_back({sandbox.root() / "shortcut" / "settings.json", "EXPORT_INTO_LAUNCHER_FOLDER", config});

  for (const auto& target : targets) {
    for (const auto& [command, args] : exports(target.destination)) {
      const auto a = harness.call(command, args.dump());
      EXPECT_FALSE(a.ok) << command << " " << target.destination;
      const json answer = json::parse(a.json);
      EXPECT_EQ(answer.value("code", ""), target.code) << command << " " << target.destination << ": " << a.json;
      if (target.code == "EXPORT_INTO_GAME_FOLDER") {
        EXPECT_EQ(answer.value("message", ""), "Cannot export to " + target.destination.string() +
                                                   ": it is inside the game folder " + target.folder.string());
      } else {
        EXPECT_EQ(answer.value("message", ""), "Cannot export to " + target.destination.string() +
                                                   ": the launcher keeps its own files in " + target.folder.string());
      }
    }
  }
  for (const auto& [path, text] : stores()) EXPECT_EQ(test::read_file(path), text) << path;

  // Beside them, every export writes: a folder whose name only starts like the configuration
  // folder's, the folder holding the games.
  for (const fs::path& destination :
       {sandbox.root() / "config-backup" / "out.json", sandbox.root() / "games" / "out.json"}) {
    // The activity export makes no folder.
    fs::create_directories(destination.parent_path());
    for (const auto& [command, args] : exports(destination)) {
      fs::remove(destination);
      const auto a = harness.call(command, args.dump());
      EXPECT_TRUE(a.ok) << command << " " << destination << ": " << a.json;
      EXPECT_TRUE(fs::exists(destination)) << command << " " << destination;
    }
  }
}

TEST(ExportGuard, ARelativeOrUnsetFolderGuardsNothing) {
  test::Sandbox sandbox;
  sandbox.env().set("KESTRO_LAUNCHER_DATA_DIR", "relative");
  EXPECT_FALSE(settings::export_destination_refusal(fs::current_path() / "relative" / "x.json"));
  EXPECT_FALSE(settings::export_destination_refusal("relative/x.json"));
  const auto refused = settings::export_destination_refusal(sandbox.config_dir() / "x.json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "EXPORT_INTO_LAUNCHER_FOLDER");
}

}  // namespace
}  // namespace kestro::diagnostics::export_refusal_test
