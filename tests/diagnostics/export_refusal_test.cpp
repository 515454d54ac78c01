#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
  targets.push_back({game(), "EXPORT_INTO_GAME_FOLDER", game()});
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

// The same exports aimed through a link and "..": the system follows the link before it goes up,
// so "<link>/../<name>" is a neighbour of the folder the link leads to, whatever the link's own
// folder holds. Each launcher folder, the shared folder of a file of the launcher's and a game's
// folder, reached so, as a file and as the folder itself (the exports that write into a folder
// give their own name).
TEST_F(ExportRefusal, NoExportReachesThemThroughALinkAndItsParent) {
  const fs::path outside = sandbox.root() / "outside" / "x";
  fs::create_directories(outside);
  struct Through {
    fs::path leads_to;  // the folder the link leads to
    fs::path to;        // what follows "<link>/.." (a file or a folder)
    std::string code;
    fs::path folder;  // the folder the refusal names
  };
  const fs::path config = sandbox.config_dir(), data = sandbox.data_dir(), logs = sandbox.root() / "logs";
  const fs::path key = roaming() / "kestro", identity = roaming() / "com.kestro.launcher";
  const std::string launcher = "EXPORT_INTO_LAUNCHER_FOLDER";
  const Through cases[] = {
      {config, "config/settings.json", launcher, config},
      {config, "config", launcher, config},
      {config / "sub", "settings.json", launcher, config},  // a link to a folder inside, ".." in it
      {data / "repositories" / "ember", "ember/settings.json", launcher, data},
      {logs, "logs", launcher, logs},
      {logs, "logs/kestro-launcher.log", launcher, logs},
      {key, "kestro/clientKey", launcher, key},
      {identity, "com.kestro.launcher/.flash-identity", launcher, identity},
      {roaming() / "autostart", "autostart/kestro-launcher.desktop", launcher, roaming() / "autostart"},
      {sandbox.root() / "tmp", "tmp/kestro-launcher-telemetry.json", launcher, sandbox.root() / "tmp"},
      {game() / "data", ".hashes.json", "EXPORT_INTO_GAME_FOLDER", game()},
      {game() / "data", "data/maps/harbour.map", "EXPORT_INTO_GAME_FOLDER", game()},
      {game() / "data", "", "EXPORT_INTO_GAME_FOLDER", game()},
      {sandbox.root() / "games", "games/Ember", "EXPORT_INTO_GAME_FOLDER", game()},
      // Folders an export would make on its way, inside a launcher folder or a game's.
      {config, "config/new/settings.json", launcher, config},
      {game() / "data", "new/x.json", "EXPORT_INTO_GAME_FOLDER", game()},
  };
  fs::create_directories(config / "sub");
  int links = 0;
  for (const auto& c : cases) {
    const fs::path link = outside / ("link" + std::to_string(++links));
    fs::create_directory_symlink(c.leads_to, link);
    const fs::path destination = link / ".." / c.to;
    for (const auto& [command, args] : exports(destination)) {
      const auto a = harness.call(command, args.dump());
      const json parsed = json::parse(a.json);
      const json answer = parsed.is_object() ? parsed : json::object();
      EXPECT_FALSE(a.ok) << command << " " << destination;
      EXPECT_EQ(answer.value("code", ""), c.code) << command << " " << destination << ": " << a.json;
      const std::string where =
          c.code == launcher ? ": the launcher keeps its own files in " : ": it is inside the game folder ";
      EXPECT_EQ(answer.value("message", ""), "Cannot export to " + destination.string() + where + c.folder.string())
          << command;
    }
  }
  for (const auto& store : stores()) EXPECT_EQ(test::read_file(store.path), store.text) << store.path;
  EXPECT_FALSE(fs::exists(config / "new")) << "a folder made in the configuration folder";
  EXPECT_FALSE(fs::exists(game() / "new")) << "a folder made in a game's folder";
  std::size_t in_logs = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(logs)) ++in_logs;
  EXPECT_EQ(in_logs, 1u) << "a copy written into the log folder";
  EXPECT_FALSE(fs::exists(outside / "config")) << "the link's own folder is not where the exports went";
}

// A place of the launcher's that is not there yet (the games' client key is written the first time
// a game asks for it) is where the launcher will make it: no export makes it first, nor writes a
// file where it will go.
TEST_F(ExportRefusal, NoExportMakesAPlaceTheLauncherHasNotMadeYet) {
  const fs::path key = roaming() / "kestro";
  fs::remove_all(key);
  for (const fs::path& destination : {key / "clientKey", fs::path(key)}) {
    for (const auto& [command, args] : exports(destination)) {
      const auto a = harness.call(command, args.dump());
      EXPECT_FALSE(a.ok) << command << " " << destination;
      EXPECT_EQ(json::parse(a.json).value("code", ""), "EXPORT_INTO_LAUNCHER_FOLDER") << command << ": " << a.json;
    }
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(key))) << "an export made the client key's folder";
}

}  // namespace
}  // namespace kestro::diagnostics::export_refusal_test
