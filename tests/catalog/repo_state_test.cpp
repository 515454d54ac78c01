#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/catalog/repo_state.hpp"
#include "core/catalog/stored_records.hpp"
#include "core/json/json.hpp"
#include "support/block_on.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"

namespace kestro::catalog {
namespace {

Game game(const std::string& uid) {
  Game g;
  g.uid = uid;
  g.name = uid;
  return g;
}

class RepoStateTest : public ::testing::Test {
 protected:
  RepoStateTest() { state.replace_games({game("vizoz"), game("river")}); }

  std::filesystem::path settings_file(const std::string& uid) const {
    return sandbox.data_dir() / "repositories" / uid / "settings.json";
  }
  GameSettings stored(const std::string& uid) const {
    return json::parse<GameSettings>(test::read_file(settings_file(uid))).value();
  }

  test::Sandbox sandbox;
  Runtime rt{{.workers = 2, .blocking_threads = 2}};
  RepoState state;
};

TEST_F(RepoStateTest, FindGameCopiesTheExactUid) {
  auto found = find_game(state, "river");
  ASSERT_TRUE(found);
  found->settings.language = "en";
  EXPECT_EQ(find_game(state, "river")->settings.language, "fr");
  EXPECT_FALSE(find_game(state, "River"));
  state.select_game("vizoz");
  EXPECT_EQ(state.selected_game(), "vizoz");
}

TEST_F(RepoStateTest, SettingsChangesWriteTheFileThenTheList) {
  test::LogCapture logs;
  ASSERT_TRUE(test::block_on(rt, set_game_install_path(rt, state, "vizoz", "  /games/Vizoz \t")));
  EXPECT_EQ(stored("vizoz").install_path, "/games/Vizoz");
  EXPECT_EQ(find_game(state, "vizoz")->settings.install_path, "/games/Vizoz");
  EXPECT_EQ(logs.messages_containing("Persisted install path for vizoz to /games/Vizoz").size(), 1u);

  const GameGraphicsSettings graphics{"ultra", "2560x1440", true, true};
  ASSERT_TRUE(test::block_on(rt, update_game_graphics_settings(rt, state, "vizoz", graphics)));
  EXPECT_EQ(logs.messages_containing("Persisted graphics settings for vizoz").size(), 1u);
  ASSERT_TRUE(test::block_on(rt, update_game_auto_update(rt, state, "vizoz", false)));
  ASSERT_TRUE(test::block_on(rt, update_game_accent_color(rt, state, "vizoz", std::string(" #ABCDEF "))));

  GameSettings expected;
  expected.install_path = "/games/Vizoz";
  expected.graphics = graphics;
  expected.auto_update = false;
  expected.accent_color_override = "#ABCDEF";
  EXPECT_EQ(stored("vizoz"), expected);
  EXPECT_EQ(find_game(state, "vizoz")->settings, expected);

  for (std::optional<std::string> cleared :
       {std::optional<std::string>("   "), std::optional<std::string>(""), std::optional<std::string>()}) {
    ASSERT_TRUE(test::block_on(rt, update_game_accent_color(rt, state, "vizoz", std::string("#111"))));
    ASSERT_TRUE(test::block_on(rt, update_game_accent_color(rt, state, "vizoz", cleared)));
    EXPECT_EQ(test::read_file(settings_file("vizoz")).find("accentColorOverride"), std::string::npos);
    EXPECT_FALSE(find_game(state, "vizoz")->settings.accent_color_override);
  }
  // The other game was never touched.
  EXPECT_FALSE(std::filesystem::exists(settings_file("river")));
}

TEST_F(RepoStateTest, RefusedChangesWriteNothing) {
  const auto blank = test::block_on(rt, set_game_install_path(rt, state, "vizoz", " \t "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(), "IO error: Install path is empty");

  const auto missing = test::block_on(rt, update_game_auto_update(rt, state, "VIZOZ", false));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "IO error: Game not found");
  EXPECT_TRUE(missing.error().io()->is_not_found());
  EXPECT_FALSE(std::filesystem::exists(sandbox.data_dir() / "repositories"));
}

TEST_F(RepoStateTest, AFailedSaveKeepsTheOldSettingsEverywhere) {
  ASSERT_TRUE(test::block_on(rt, update_game_auto_update(rt, state, "vizoz", false)));
  // Something that is not a file stands where the settings file goes: the save fails, and the
  // list keeps the settings that are on disk.
  std::filesystem::remove(settings_file("vizoz"));
  std::filesystem::create_directories(settings_file("vizoz") / "blocker");
  const auto failed = test::block_on(rt, update_game_auto_update(rt, state, "vizoz", true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display().rfind("IO error: ", 0), 0u) << failed.error().display();
  EXPECT_FALSE(find_game(state, "vizoz")->settings.auto_update);

  sandbox.env().unset("KESTRO_LAUNCHER_DATA_DIR");
  sandbox.env().unset("XDG_CONFIG_HOME");
  sandbox.env().unset("HOME");
  const auto no_dir = test::block_on(rt, update_game_auto_update(rt, state, "vizoz", true));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().display(), "Data directory not found");
  EXPECT_FALSE(find_game(state, "vizoz")->settings.auto_update);
}

// A game whose settings file the refresh could not read (the launcher at its open-file limit)
// lists defaults: a settings change is refused rather than written over the choices the file
// holds, until a refresh reads it again.
TEST_F(RepoStateTest, ASettingsFileTheRefreshCouldNotReadIsNotWrittenOver) {
  const std::string held = R"({"installPath":"/games/Vizoz","language":"de","selectedServer":"eu"})";
  test::write_file(settings_file("vizoz"), held);
  Game unread = game("vizoz");
  unread.settings_unread = true;
  state.replace_games({unread, game("river")});
  const auto refused = test::block_on(rt, update_game_language(rt, state, "vizoz", "en"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().display(),
      "IO error: The game's settings file could not be read; it is left as it is until the next refresh reads it");
  EXPECT_EQ(test::read_file(settings_file("vizoz")), held);
  EXPECT_EQ(find_game(state, "vizoz")->settings, GameSettings{});
  ASSERT_TRUE(test::block_on(rt, update_game_language(rt, state, "river", "en")));

  Game read = game("vizoz");
  read.settings = stored("vizoz");
  state.replace_games({read, game("river")});
  ASSERT_TRUE(test::block_on(rt, update_game_language(rt, state, "vizoz", "en")));
  EXPECT_EQ(stored("vizoz").install_path, "/games/Vizoz");
  EXPECT_EQ(stored("vizoz").selected_server, "eu");
  EXPECT_EQ(stored("vizoz").language, "en");
}

// The games' stored records as a launcher reads them at start, before the index answers: each
// stored install folder, by the name the index an earlier run kept gives the game. Work done in a
// game's folder before the first list (a move, an uninstall) is kept by that list, though the
// refresh that made it read the settings file and the folder before.
TEST(RepoStateStoredRecords, WorkBeforeTheFirstListIsWhatTheListSays) {
  test::Sandbox sandbox;
  const auto settings_of = [&](const std::string& uid, const std::string& text) {
    test::write_file(sandbox.data_dir() / "repositories" / uid / "settings.json", text);
  };
  settings_of("tide", R"({"installPath": "/games/Tide"})");
  settings_of("dune", R"({"location": "/games/Dune"})");
  settings_of("broken", "{not json");
  test::write_file(sandbox.data_dir() / "vaziza-cache.json",
                   R"({"version":1,"name":"main","games":{"tide":{"name":"Tide Runner","order":2},)"
                   R"("ember":{"name":"Ember Tales"}}})");
  const auto folders = [](const RepoState& state) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const StoredFolder& f : state.stored_folders()) out[f.uid] = {f.name, f.install_path};
    return out;
  };
  using Folders = std::map<std::string, std::pair<std::string, std::string>>;

  RepoState state;
  {
    test::LogCapture logs(log::Level::Warn);
    state.set_stored_records(read_stored_records());
    EXPECT_EQ(logs.messages_containing("Failed to read the stored settings of broken").size(), 1u);
  }
  EXPECT_EQ(folders(state), (Folders{{"dune", {"dune", "/games/Dune"}},
                                     {"ember", {"Ember Tales", ""}},
                                     {"tide", {"Tide Runner", "/games/Tide"}}}));
  EXPECT_EQ(state.game_name("tide"), "Tide Runner");

  // The first refresh reads Tide's settings file and finds it installed, then waits for the index.
  const std::uint64_t refresh_began = state.settings_generation();
  Game read = game("tide");
  read.name = "Tide Runner";
  read.version = "2.0";
  read.settings.install_path = "/games/Tide";
  read.status = GameStatus::Installed;
  read.installed_version = "2.0";
  // Meanwhile Tide is moved, then uninstalled from its new folder; Dune's move is not its own.
  const auto moved = [](const char* from, const char* to) {
    return [from, to](GameSettings& s) {
      if (s.install_path != from) return false;
      s.install_path = to;
      return true;
    };
  };
  EXPECT_EQ(state.change_stored_settings_now("tide", moved("/games/Tide", "/games/Moved")), true);
  EXPECT_EQ(state.change_stored_settings_now("dune", moved("/games/Tide", "/games/Moved")), false);
  EXPECT_EQ(state.change_stored_settings_now("ember", moved("/games/Tide", "/games/Moved")), false);
  EXPECT_EQ(json::parse<GameSettings>(test::read_file(sandbox.data_dir() / "repositories" / "tide" / "settings.json"))
                .value_or(GameSettings{})
                .install_path,
            "/games/Moved");
  EXPECT_EQ(folders(state)["tide"], (std::pair<std::string, std::string>{"Tide Runner", "/games/Moved"}));
  EXPECT_FALSE(state.set_game_installation("tide", std::nullopt, std::nullopt)) << "no list to send yet";

  (void)state.store_refreshed_games({read, game("river")}, refresh_began);
  const auto tide = state.find("tide");
  ASSERT_TRUE(tide);
  EXPECT_EQ(tide->settings.install_path, "/games/Moved");
  EXPECT_EQ(tide->status, GameStatus::NotInstalled);
  EXPECT_EQ(tide->installed_version, std::nullopt);
  // The list holds the stored folders from now on.
  EXPECT_EQ(folders(state), (Folders{{"tide", {"Tide Runner", "/games/Moved"}}, {"river", {"river", ""}}}));

  // A refresh that began after the work takes what it read.
  (void)state.store_refreshed_games({read}, state.settings_generation());
  EXPECT_EQ(state.find("tide")->settings.install_path, "/games/Tide");
  EXPECT_EQ(state.find("tide")->status, GameStatus::Installed);
}

}  // namespace
}  // namespace kestro::catalog

namespace kestro::catalog {
namespace {

// A command that arrives before the start-up load has stored the list waits for it instead of
// answering "Game not found".
// A download or an uninstall that ends puts what the folder holds into the record at once, with
// the status it gives; a refresh that looked at the folder before keeps it, a later one does not.
TEST_F(RepoStateTest, AnInstallationSetWhenItEndsOutlivesAnOlderRefresh) {
  Game latest = game("vizoz");
  latest.version = "2.0";
  state.replace_games({latest, game("river")});
  const auto status_of = [](const std::string& list, std::size_t i) {
    return nlohmann::json::parse(list)[i]["status"].get<std::string>();
  };

  const std::uint64_t before = state.settings_generation();
  auto sent = state.set_game_installation("vizoz", std::string("2.0"), 1700000000000);
  ASSERT_TRUE(sent);
  EXPECT_EQ(status_of(*sent, 0), "installed");
  EXPECT_EQ(nlohmann::json::parse(*sent)[0]["installedVersion"], "2.0");
  EXPECT_FALSE(state.set_game_installation("vizoz", std::string("2.0"), 1700000000000));  // no change
  EXPECT_FALSE(state.set_game_installation("unknown", std::string("2.0"), std::nullopt));

  // The list such a change makes is sent under the lock every sender of the list holds, so that
  // a refresh's list sent meanwhile never arrives before it; without a change nothing is sent.
  std::vector<bool> held;
  const auto send = [&](const std::string&) {
    std::thread other([&] {
      const bool free = state.list_events_mutex().try_lock();
      if (free) state.list_events_mutex().unlock();
      held.push_back(!free);
    });
    other.join();
  };
  state.set_game_installation_and_send("vizoz", std::string("1.0"), 5, send);
  state.set_game_installation_and_send("vizoz", std::string("1.0"), 5, send);
  EXPECT_EQ(held, std::vector<bool>{true});
  (void)state.set_game_installation("vizoz", std::string("2.0"), 1700000000000);

  // The refresh read the folder before the download ended.
  Game stale = latest;
  state.store_refreshed_games({stale, game("river")}, before);
  EXPECT_EQ(state.find("vizoz")->status, GameStatus::Installed);
  EXPECT_EQ(state.find("vizoz")->last_updated, 1700000000000u);
  // One that began afterwards is taken as it is.
  state.store_refreshed_games({stale, game("river")}, state.settings_generation());
  EXPECT_EQ(state.find("vizoz")->status, GameStatus::NotInstalled);

  struct Case {
    std::optional<std::string> version;
    GameStatus status;
  };
  for (const Case& c :
       {Case{std::string("1.0"), GameStatus::UpdateAvailable}, Case{std::string(""), GameStatus::UpdateAvailable},
        Case{std::nullopt, GameStatus::NotInstalled}, Case{std::string("2.0"), GameStatus::Installed}}) {
    (void)state.set_game_installation("vizoz", c.version, 5);
    EXPECT_EQ(state.find("vizoz")->status, c.status) << c.version.value_or("(none)");
    EXPECT_EQ(state.find("vizoz")->installed_version, c.version);
    EXPECT_EQ(state.find("vizoz")->last_updated.has_value(), c.version.has_value());
  }
}

TEST(RepoStateStartupLoad, LookupsWaitForTheFirstList) {
  test::Sandbox sandbox;
  // One worker runs the tasks in the order they were spawned, so a task spawned after the
  // lookups runs only once they have gone as far as they can.
  Runtime rt{{.workers = 1, .blocking_threads = 1}};
  RepoState state;
  auto ticket = state.begin_startup_load();

  auto found = std::make_shared<std::promise<std::optional<Game>>>();
  auto changed = std::make_shared<std::promise<Expected<void, RepositoryError>>>();
  rt.spawn("early lookup", [](RepoState& s, auto p) -> Task<void> {
    p->set_value(co_await find_loaded_game(s, "vizoz"));
  }(state, found));
  rt.spawn("early change", [](Runtime& r, RepoState& s, auto p) -> Task<void> {
    p->set_value(co_await update_game_language(r, s, "vizoz", "en"));
  }(rt, state, changed));
  test::block_on(rt, []() -> Task<void> { co_return; }());
  auto lookup = found->get_future();
  auto change = changed->get_future();
  EXPECT_NE(lookup.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered before the load";
  EXPECT_NE(change.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered before the load";

  state.replace_games({game("vizoz")});
  ticket.finish();
  constexpr auto kSafetyLimit = std::chrono::seconds(60);
  ASSERT_EQ(lookup.wait_for(kSafetyLimit), std::future_status::ready);
  ASSERT_EQ(change.wait_for(kSafetyLimit), std::future_status::ready);
  EXPECT_TRUE(lookup.get().has_value());
  EXPECT_TRUE(change.get().has_value());
  EXPECT_EQ(find_game(state, "vizoz")->settings.language, "en");

  // A state whose load was never begun (no start-up task) answers at once.
  RepoState idle;
  EXPECT_FALSE(test::block_on(rt, find_loaded_game(idle, "vizoz")).has_value());
}

}  // namespace
}  // namespace kestro::catalog
