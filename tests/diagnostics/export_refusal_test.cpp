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
    sandbox.env().set("TMPDIR", (sandbox.root() / "tmp").string());
    for (const auto& store : stores()) test::write_file(store.path, store.text);
    test::write_file(game() / ".hashes.json", "{}");
  }
  fs::path game() const { return sandbox.root() / "games" / "Ember"; }
  fs::path roaming() const { return sandbox.root() / "roaming"; }
  struct Store {
    fs::path path;
    std::string text;
    fs::path folder;  // the folder a refusal of an export onto it names
  };
  std::vector<Store> stores() const {
    const fs::path config = sandbox.config_dir();
    const fs::path data = sandbox.data_dir();
    return {
        {config / "settings.json", R"({"language":"en"})", config},
        {config / "play_sessions.json", R"({"version":1,"sessions":[]})", config},
        {data / "repositories" / "ember" / "settings.json", R"({"installPath":"/games/Ember"})", data},
        {sandbox.root() / "logs" / "kestro-launcher.log", "a line\n", sandbox.root() / "logs"},
        {roaming() / "kestro" / "clientKey", "the games' client key", roaming() / "kestro"},
        {roaming() / "com.kestro.launcher" / ".flash-identity", "the sealed identity",
         roaming() / "com.kestro.launcher"},
        // Files of the launcher's in folders other programs keep theirs in too.
        {roaming() / "autostart" / "kestro-launcher.desktop", "[Desktop Entry]\n", roaming() / "autostart"},
        {sandbox.root() / "tmp" / "kestro-launcher-telemetry.json", R"({"installId":"x"})", sandbox.root() / "tmp"},
        {game() / "data" / "maps" / "harbour.map", "the game's map", game()},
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
  for (const auto& store : stores()) {
    const bool in_game = store.folder == game();
    targets.push_back({store.path, in_game ? "EXPORT_INTO_GAME_FOLDER" : "EXPORT_INTO_LAUNCHER_FOLDER", store.folder});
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
      // A refusal's code and message; a written export answers its path, and the store is lost.
      const json parsed = json::parse(a.json);
      const json answer = parsed.is_object() ? parsed : json::object();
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
  for (const auto& store : stores()) EXPECT_EQ(test::read_file(store.path), store.text) << store.path;

  // Beside them, every export writes: a folder whose name only starts like the configuration
  // folder's, the folder holding the games, and the shared folders of the launcher's files.
  for (const fs::path& destination :
       {sandbox.root() / "config-backup" / "out.json", sandbox.root() / "games" / "out.json",
        roaming() / "autostart" / "out.json", sandbox.root() / "tmp" / "out.json"}) {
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
