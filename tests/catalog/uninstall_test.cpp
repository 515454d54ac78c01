#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "catalog/install_fixture.hpp"
#include "core/catalog/game_settings.hpp"
#include "core/catalog/game_use.hpp"
#include "core/catalog/uninstall.hpp"
#include "core/folders/folder_utils.hpp"
#include "core/util/size_text.hpp"
#include "support/deep_tree.hpp"
#include "support/log_capture.hpp"
#include "support/wait_limits.hpp"

namespace kestro::catalog {
namespace {

using test_install::InstallFixture;
using test_install::list_files_in_hash_file;
using test_install::make_game;
using test_install::tree_of;
namespace fs = std::filesystem;

std::string path_args(const fs::path& path) { return nlohmann::json{{"installPath", path.string()}}.dump(); }
std::string uninstall_args(const fs::path& path) {
  return nlohmann::json{{"gameUid", "vizoz"}, {"installPath", path.string()}}.dump();
}

constexpr const char* kNothing =
    R"({"success":true,"bytesFreed":0,"sizeFreedDisplay":"0 bytes","filesRemoved":0,"dirsRemoved":0,"warnings":[],)"
    R"("itemsKept":0,"keptExamples":[]})";

std::string result_json(std::uint64_t bytes, std::uint64_t files, std::uint64_t dirs,
                        std::vector<std::string> warnings = {}, bool success = true,
                        std::vector<std::string> kept = {}) {
  const std::uint64_t items_kept = kept.size();
  return json::to_compact(UninstallResult{success, bytes, util::format_size(bytes), files, dirs, std::move(warnings),
                                          items_kept, std::move(kept)});
}

class Uninstall : public InstallFixture {
 protected:
  // Three files of 1,000 bytes in two subfolders and the hash file listing them, the game's
  // stored install folder.
  void make_small_game() {
    store_install_path(game());
    fs::create_directories(game() / "a");
    fs::create_directories(game() / "b");
    test::write_file(game() / "a" / "one", std::string(1000, '1'));
    test::write_file(game() / "a" / "two", std::string(1000, '2'));
    test::write_file(game() / "b" / "three", std::string(1000, '3'));
    list_files_in_hash_file(game());
  }
  // What removing the small game frees: its three files and its hash file, in two folders.
  std::string small_game_freed() const { return result_json(3000 + fs::file_size(game() / ".hashes.json"), 4, 2); }
  fs::path game() const { return games() / "Vizoz"; }
  void store_install_path(const fs::path& path) {
    GameSettings stored;
    stored.install_path = path.string();
    ASSERT_TRUE(save_game_settings_now("vizoz", stored));
  }
};

TEST_F(Uninstall, InfoMeasuresWithoutRemoving) {
  make_small_game();
  test::write_file(game() / "photo.jpg", std::string(500, 'p'));
  const auto before = tree_of(game());
  auto a = harness.call("get_uninstall_info", path_args(game()));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, small_game_freed());
  EXPECT_EQ(tree_of(game()), before);

  EXPECT_EQ(harness.call("get_uninstall_info", path_args(games() / "Missing")).json, kNothing);
  EXPECT_EQ(harness.call("get_uninstall_info", path_args(outside())).json,
            test::quoted("Path is outside allowed install roots."));
  EXPECT_EQ(harness.call("get_uninstall_info", path_args(games())).json,
            test::quoted("IO error: Install path must not be or contain an install root"));

  test::LogCapture logs;
  test::write_file(sandbox.config_dir() / "settings.json", "{broken");
  a = harness.call("get_uninstall_info", path_args(game()));
  EXPECT_EQ(a.json, test::quoted("Path is outside allowed install roots."));
  EXPECT_EQ(logs.messages_containing("Failed to load settings for uninstall info: JSON error: ").size(), 1u);
}

TEST_F(Uninstall, CleanRemovesTheGameWhateverTheOptionsSay) {
  const char* options[] = {"", R"(,"options":null)", R"(,"options":{"removeLogs":true,"removeCache":false})",
                           R"(,"options":[false,true])"};
  for (const char* option : options) {
    make_small_game();
    const std::string freed = small_game_freed();
    test::LogCapture logs;
    std::string args = uninstall_args(game());
    args.insert(args.size() - 1, option);
    auto a = harness.call("uninstall_game_clean", args);
    ASSERT_TRUE(a.ok) << option << a.json;
    EXPECT_EQ(a.json, freed) << option;
    EXPECT_FALSE(fs::exists(game())) << option;
    EXPECT_EQ(logs.messages_containing("Successfully uninstalled game vizoz - freed ").size(), 1u);
    EXPECT_EQ(logs.messages_containing("Uninstalled game vizoz from " + game().string()).size(), 1u);
  }

  // The game's record says it at once, and the UI hears it with the list.
  Game installed;
  installed.uid = "vizoz";
  installed.version = "1.0";
  installed.status = GameStatus::Installed;
  installed.installed_version = "1.0";
  installed.settings.install_path = game().string();
  repo().replace_games({installed});
  make_small_game();
  const std::size_t lists_before = harness.shell().emitted().size();
  const auto uninstalled = harness.call("uninstall_game", uninstall_args(game()));
  ASSERT_TRUE(uninstalled.ok) << uninstalled.json;
  EXPECT_EQ(repo().find("vizoz")->status, GameStatus::NotInstalled);
  EXPECT_FALSE(repo().find("vizoz")->installed_version.has_value());
  const auto emitted = harness.shell().emitted();
  ASSERT_EQ(emitted.size(), lists_before + 1);
  EXPECT_EQ(emitted.back().name, "games-updated");
  EXPECT_EQ(nlohmann::json::parse(emitted.back().payload)[0]["status"], "not-installed");

  make_small_game();
  std::string args = uninstall_args(game());
  args.insert(args.size() - 1, R"(,"options":{"removeLogs":true})");
  EXPECT_FALSE(harness.call("uninstall_game_clean", args).ok);
  EXPECT_TRUE(fs::exists(game() / "b" / "three"));
}

// A folder the player picked for the install may hold their own files, and more may come in
// later: an uninstall removes what the game's records list, the launcher's own records and its
// temporary folder, then the folders that leave empty, and says what it kept.
TEST_F(Uninstall, WhatTheLauncherDidNotPlaceIsKept) {
  const auto plant = [&](const fs::path& dir) {
    fs::create_directories(dir / "data" / "deep");
    test::write_file(dir / "data" / "a.pak", std::string(100, 'a'));
    test::write_file(dir / "data" / "deep" / "b.pak", std::string(200, 'b'));
    test::write_file(dir / "game.exe", std::string(50, 'x'));
    list_files_in_hash_file(dir);
    test::write_file(dir / ".version.json", R"({"version":"1.0","installedAt":1,"platform":"windows"})");
    test::write_file(dir / "VERSION", "1.0");
    fs::create_directories(dir / ".kestro_tmp" / "leftover.d");
    test::write_file(dir / ".kestro_tmp" / "leftover.d" / "part", "half an object");
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> add;  // the player's things, added to the game's folder
    std::string kept;
  } cases[] = {
      {"a photo there before the install",
       [](const fs::path& dir) { test::write_file(dir / "photo.jpg", "the player's"); }, "photo.jpg"},
      {"a save beside the game's files",
       [](const fs::path& dir) { test::write_file(dir / "data" / "deep" / "slot1.sav", "the player's"); },
       "data/deep/slot1.sav"},
      {"a folder of the player's",
       [](const fs::path& dir) {
         fs::create_directories(dir / "Screenshots" / "2024");
         test::write_file(dir / "Screenshots" / "2024" / "one.png", "the player's");
       },
       "Screenshots/"},
      {"an empty folder of the player's", [](const fs::path& dir) { fs::create_directories(dir / "mods"); }, "mods/"},
      {"a link of the player's",
       [&](const fs::path& dir) { fs::create_symlink(outside() / "keep.txt", dir / "notes"); }, "notes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game());
    plant(game());
    c.add(game());
    store_install_path(game());
    // The player's entry and everything below it.
    std::string key = "Vizoz/" + c.kept;
    if (key.back() == '/') key.pop_back();
    const auto mine = [&] {
      std::map<std::string, std::string> entries;
      for (const auto& [rel, what] : tree_of(games())) {
        if (rel == key || rel.starts_with(key + "/")) entries.emplace(rel, what);
      }
      return entries;
    };
    const auto mine_before = mine();
    ASSERT_FALSE(mine_before.empty());
    auto a = harness.call("uninstall_game_clean", uninstall_args(game()));
    ASSERT_TRUE(a.ok) << a.json;
    const auto result = json::parse<UninstallResult>(a.json);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->success);
    EXPECT_EQ(result->files_removed, 7u);  // three game files, three records and the temporary part
    EXPECT_EQ(result->warnings, std::vector<std::string>{"Kept 1 item the launcher did not install in " +
                                                         game().string() + ": " + c.kept});
    // The same for the page, which says it in its own words.
    EXPECT_EQ(result->items_kept, 1u);
    EXPECT_EQ(result->kept_examples, std::vector<std::string>{c.kept});
    EXPECT_EQ(mine(), mine_before);
    for (const char* gone : {"data/a.pak", "game.exe", ".hashes.json", ".version.json", "VERSION", ".kestro_tmp"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(game() / gone))) << gone;
    }
  }
  EXPECT_EQ(test::read_file(outside() / "keep.txt"), "outside the roots");
}

TEST_F(Uninstall, AFolderWhoseListCannotBeReadIsLeftAlone) {
  make_small_game();
  test::write_file(game() / ".hashes.json", "{not json");
  const auto before = tree_of(game());
  for (const char* command : {"uninstall_game", "uninstall_game_clean", "get_uninstall_info"}) {
    auto a = harness.call(command,
                          command == std::string("get_uninstall_info") ? path_args(game()) : uninstall_args(game()));
    EXPECT_FALSE(a.ok) << command;
    auto answer = nlohmann::json::parse(a.json);
    if (command != std::string("get_uninstall_info")) {
      EXPECT_EQ(answer["code"], "UNINSTALL_FAILED");
      answer = answer["message"];
    }
    EXPECT_EQ(answer.get<std::string>().rfind("IO error: Cannot tell the game's files: .hashes.json: ", 0), 0u)
        << a.json;
  }
  EXPECT_EQ(tree_of(game()), before);
}

// Links in the folder are never followed: a link at a listed file's name or where a folder of
// the game stood is removed as a link, any other stays.
TEST_F(Uninstall, LinksAreNeverFollowed) {
  make_game(game(), outside() / "keep.txt");
  list_files_in_hash_file(game());
  fs::create_directories(games() / "Shared");
  test::write_file(games() / "Shared" / "kept", "another game's file");
  // The game's data folder is now a link to another game's folder, and a listed file a link.
  fs::rename(game() / "data", game() / "data-was");
  fs::create_directory_symlink(games() / "Shared", game() / "data");
  fs::remove(game() / "bin" / "vizoz");
  fs::create_symlink(outside() / "keep.txt", game() / "bin" / "vizoz");
  const auto outside_before = tree_of(outside());

  auto a = harness.call("uninstall_game", uninstall_args(game()));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(tree_of(outside()), outside_before);
  EXPECT_EQ(test::read_file(games() / "Shared" / "kept"), "another game's file");
  EXPECT_FALSE(fs::exists(fs::symlink_status(game() / "data")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(game() / "bin")));
  // The game's own links were not placed by the launcher.
  for (const char* kept : {"current", "shared", "dangling", "data-was/a.dat"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(game() / kept))) << kept;
  }

  // A single file is nothing the launcher placed.
  test::write_file(games() / "single.bin", std::string(10, 's'));
  store_install_path(games() / "single.bin");
  a = harness.call("uninstall_game_clean", uninstall_args(games() / "single.bin"));
  EXPECT_EQ(a.json, result_json(0, 0, 0,
                                {"Kept 1 item the launcher did not install in " + (games() / "single.bin").string() +
                                 ": single.bin"},
                                true, {"single.bin"}));
  EXPECT_TRUE(fs::exists(games() / "single.bin"));
}

// A folder of the game swapped for a link to the player's files while the uninstall walks the
// game: the walk goes on in the folder it opened and removes the link as a link.
TEST_F(Uninstall, AFolderSwappedForALinkMidWalkLeadsNowhere) {
  fs::create_directories(game() / "a" / "Documents");
  test::write_file(game() / "a" / "Documents" / "save.dat", "the game's");
  list_files_in_hash_file(game());
  store_install_path(game());
  fs::create_directories(outside() / "Documents");
  test::write_file(outside() / "Documents" / "keep.txt", "the player's");
  const auto outside_before = tree_of(outside());
  // Once the walk is at a/Documents, `a` becomes a link to the folder holding the player's
  // Documents.
  TreeFaults swap{[&](std::string_view op, const fs::path& path) {
    if (op == "list" && path == game() / "a" / "Documents" && !fs::is_symlink(game() / "a")) {
      fs::rename(game() / "a", game() / "a-was-here");
      fs::create_directory_symlink(outside(), game() / "a");
    }
    return 0;
  }};
  const settings::Settings settings = settings::load_settings_or_default();
  (void)uninstall_with(settings, repo(), "vizoz", game().string(), &swap);
  EXPECT_EQ(tree_of(outside()), outside_before);
  EXPECT_FALSE(fs::is_symlink(game() / "a"));
  EXPECT_FALSE(fs::exists(game() / "a-was-here" / "Documents" / "save.dat"));
}

// The game's folder renamed while the uninstall empties it, and a folder of the player's made at
// its name: the uninstall removes the game's files from the folder it opened, and leaves what
// now stands at the name, emptied or not.
TEST_F(Uninstall, AFolderMadeAtTheGamesNameMidWalkStays) {
  make_small_game();
  const fs::path renamed = games() / "Vizoz-renamed";
  TreeFaults swap{[&](std::string_view op, const fs::path& path) {
    if (op == "remove" && path == game() / ".hashes.json") {
      fs::rename(game(), renamed);
      fs::create_directory(game());
    }
    return 0;
  }};
  auto removed = uninstall_clean_with(settings::load_settings_or_default(), repo(), "vizoz", game().string(), &swap);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_TRUE(fs::is_directory(game()));
  EXPECT_TRUE(fs::is_empty(renamed));
}

TEST_F(Uninstall, AMissingFolderIsAlreadyUninstalled) {
  test::LogCapture logs;
  auto a = harness.call("uninstall_game_clean", uninstall_args(game()));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, kNothing);
  EXPECT_EQ(harness.call("uninstall_game", uninstall_args(game())).json, "null");
  EXPECT_EQ(logs.messages_containing("Install path not found while uninstalling vizoz: " + game().string()).size(), 2u);
}

TEST_F(Uninstall, RootsAndGamesInUseAreRefused) {
  make_small_game();
  // A second root inside the game folder: removing the folder would remove that root too.
  settings::Settings s = settings::load_settings_or_default();
  fs::create_directories(games() / "Library" / "nested-root");
  s.install_locations.push_back(
      settings::InstallLocation{"nested", "Nested", games() / "Library" / "nested-root", false});
  ASSERT_TRUE(settings::save_settings_blocking(s));
  repo().use_checks().add(GameUse::Verifying, [](std::string_view uid) { return uid == "vizoz"; });
  const auto before = tree_of(games());

  // Both forms refuse with the code the page says the refusal by.
  const struct {
    const char* command;
    std::string args;
    std::string code;
    std::string error;
  } cases[] = {
      {"uninstall_game", uninstall_args(games()), "UNINSTALL_PATH_REFUSED",
       "IO error: Install path must not be or contain an install root"},
      {"uninstall_game_clean", uninstall_args(games() / "."), "UNINSTALL_PATH_REFUSED",
       "IO error: Install path must not be or contain an install root"},
      {"uninstall_game", uninstall_args(games() / "Library"), "UNINSTALL_PATH_REFUSED",
       "IO error: Install path must not be or contain an install root"},
      {"uninstall_game", uninstall_args(outside()), "UNINSTALL_PATH_REFUSED", "Path is outside allowed install roots."},
      {"uninstall_game_clean", uninstall_args(fs::path("games/Vizoz")), "UNINSTALL_PATH_REFUSED",
       "Path must be absolute."},
      {"uninstall_game", uninstall_args(game()), "UNINSTALL_GAME_IN_USE",
       "IO error: Cannot uninstall vizoz while it is being verified"},
      {"uninstall_game_clean", uninstall_args(game()), "UNINSTALL_GAME_IN_USE",
       "IO error: Cannot uninstall vizoz while it is being verified"},
  };
  for (const auto& c : cases) {
    auto a = harness.call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.args;
    nlohmann::json refusal{{"code", c.code}, {"message", c.error}};
    // Refused for other work in the game's folder, the page is told which.
    if (c.code == "UNINSTALL_GAME_IN_USE") refusal["params"] = {{"variant", "verifying"}};
    EXPECT_EQ(a.json, refusal.dump()) << c.command << " " << c.args;
  }
  EXPECT_EQ(tree_of(games()), before);
}

// Another game's folder is never uninstalled as this game's: not the folder another listed game
// stores (installed or not yet), not one whose records name another game, also when this game's
// own stored path names it.
TEST_F(Uninstall, AnotherGamesFolderIsNeverUninstalled) {
  const auto plant = [](const fs::path& folder, const std::string& uid) {
    fs::create_directories(folder / "data");
    test::write_file(folder / "data" / "save.dat", "the files of " + uid);
    list_files_in_hash_file(folder);
    test::write_file(folder / ".version.json",
                     R"({"version":"1.0","installedAt":1,"platform":"windows","gameUid":")" + uid + R"("})");
  };
  plant(games() / "Tide", "tide");
  plant(games() / "TideCopy", "tide");
  plant(games() / "Dune", "tide");
  fs::create_directories(games() / "Ember");
  test::write_file(games() / "Ember" / "part.dat", "an unfinished download of ember");
  Game tide;
  tide.uid = "tide";
  tide.name = "Tide Runner";
  tide.settings.install_path = (games() / "Tide").string();
  Game ember;
  ember.uid = "ember";
  ember.name = "Ember Tales";
  ember.settings.install_path = (games() / "Ember").string();
  Game vizoz;
  vizoz.uid = "vizoz";
  vizoz.name = "Vizoz";
  vizoz.settings.install_path = (games() / "Dune").string();
  repo().replace_games({vizoz, tide, ember});
  const auto before = tree_of(games());
  const struct {
    fs::path folder;
    const char* owner;
  } cases[] = {
      {games() / "Tide", "Tide Runner"},
      {games() / "TideCopy", "Tide Runner"},
      {games() / "Ember", "Ember Tales"},
      // Vizoz's own stored path, where Tide Runner was installed.
      {games() / "Dune", "Tide Runner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    const std::string text = "IO error: " + c.folder.string() + " is the folder of " + c.owner;
    const std::string refused = nlohmann::json{{"code", "UNINSTALL_NOT_GAME_FOLDER"}, {"message", text}}.dump();
    EXPECT_EQ(harness.call("uninstall_game_clean", uninstall_args(c.folder)).json, refused);
    EXPECT_EQ(harness.call("uninstall_game", uninstall_args(c.folder)).json, refused);
    EXPECT_EQ(tree_of(games()), before);
  }
}

// The guard admits any folder inside an install root; only a game's folder is looked into: the
// one its settings name, or one holding the records a download writes.
TEST_F(Uninstall, OnlyAGamesFolderIsLookedInto) {
  fs::create_directories(games() / "Photos" / ".ssh");
  test::write_file(games() / "Photos" / ".ssh" / "id", "key");
  fs::create_directories(games() / "Other");
  test::write_file(games() / "Other" / "notes.txt", "mine");
  store_install_path(games() / "Other" / "Elsewhere");
  const auto before = tree_of(games());
  const std::string refusal =
      "IO error: Not a game's install folder: it is not the game's install path and holds no .hashes.json or "
      ".version.json";
  const std::string refused = nlohmann::json{{"code", "UNINSTALL_NOT_GAME_FOLDER"}, {"message", refusal}}.dump();
  for (const auto& path : {games() / "Photos", games() / "Photos" / ".ssh", games() / "Other"}) {
    EXPECT_EQ(harness.call("uninstall_game", uninstall_args(path)).json, refused) << path;
    EXPECT_EQ(harness.call("uninstall_game_clean", uninstall_args(path)).json, refused) << path;
  }
  EXPECT_EQ(tree_of(games()), before);

  // Accepted: the stored folder however it is spelled, and folders holding either record (a
  // listed game's stored path counts as a stored one); each loses the launcher's records only.
  const struct {
    const char* name;
    std::function<fs::path()> make;
  } accepted[] = {
      {"stored, trailing separator",
       [&] {
         store_install_path(games().string() + "/Vizoz/");
         fs::create_directories(game());
         test::write_file(game() / "VERSION", "1.0");
         return game();
       }},
      {"listed game",
       [&] {
         Game listed;
         listed.uid = "vizoz";
         listed.settings.install_path = (games() / "Listed").string();
         repo().replace_games({listed});
         fs::create_directories(games() / "Listed");
         test::write_file(games() / "Listed" / "VERSION", "1.0");
         return games() / "Listed";
       }},
      {"hash file",
       [&] {
         test::write_file(games() / "Hashed" / ".hashes.json", "{}");
         return games() / "Hashed";
       }},
      {"version file",
       [&] {
         test::write_file(games() / "Versioned" / ".version.json", "{}");
         return games() / "Versioned";
       }},
  };
  for (const auto& c : accepted) {
    const fs::path path = c.make();
    test::write_file(path / "mine.txt", "the player's");
    auto a = harness.call("uninstall_game", uninstall_args(path));
    EXPECT_TRUE(a.ok) << c.name << ": " << a.json;
    EXPECT_EQ(tree_of(path), (std::map<std::string, std::string>{{"mine.txt", tree_of(path).at("mine.txt")}}))
        << c.name;
  }
  EXPECT_EQ(test::read_file(games() / "Photos" / ".ssh" / "id"), "key");
}

TEST_F(Uninstall, AFolderTreeOfAnyDepthIsMeasuredAndRemoved) {
  make_small_game();
  test::make_deep_chain(game() / ".kestro_tmp", test::kDeepChain);
  // The game's files, the leaf; its two folders, the temporary one and the chain in it.
  const std::string freed = result_json(3000 + fs::file_size(game() / ".hashes.json") + 4, 5, 2 + 1 + test::kDeepChain);
  test::FewFreeFiles few(test::kFewFiles);
  auto a = harness.call("get_uninstall_info", path_args(game()), test::kDeepTreeWait);
  EXPECT_EQ(a.json, freed);
  a = harness.call("uninstall_game_clean", uninstall_args(game()), test::kDeepTreeWait);
  EXPECT_EQ(a.json, freed);
  EXPECT_FALSE(fs::exists(game()));
}

TEST_F(Uninstall, ADeletionThatStopsPartWayReportsWhatWasFreed) {
  make_small_game();
  const settings::Settings settings = settings::load_settings_or_default();
  const auto whole = folders::calculate_folder_size(game());
  ASSERT_TRUE(whole);
  auto calls = std::make_shared<int>(0);
  // The removal of the third file fails: two files are gone by then.
  TreeFaults third{[calls](std::string_view op, const fs::path& path) {
    return op == "remove" && fs::is_regular_file(fs::symlink_status(path)) && ++*calls == 3 ? EPERM : 0;
  }};
  auto result = uninstall_clean_with(settings, repo(), "vizoz", game().string(), &third);
  ASSERT_TRUE(result) << result.error().message;
  const auto left = folders::calculate_folder_size(game());
  ASSERT_TRUE(left);
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->bytes_freed, whole->size - left->size);
  EXPECT_EQ(result->files_removed, 2u);
  EXPECT_EQ(left->file_count, 2u);
  EXPECT_EQ(result->size_freed_display, util::format_size(result->bytes_freed));
  EXPECT_EQ(result->warnings, std::vector<std::string>{"IO error: Operation not permitted (os error 1)"});

  // Nothing freed: the command fails with the error alone.
  TreeFaults first{[](std::string_view op, const fs::path&) { return op == "remove" ? EPERM : 0; }};
  auto failed = uninstall_clean_with(settings, repo(), "vizoz", game().string(), &first);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            (dispatch::Rejection{"UNINSTALL_FAILED", "IO error: Operation not permitted (os error 1)"}));
  auto plain = uninstall_with(settings, repo(), "vizoz", game().string(), &first);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), (dispatch::Rejection{"UNINSTALL_FAILED", "IO error: Operation not permitted (os error 1)"}));
  EXPECT_EQ(folders::calculate_folder_size(game())->size, left->size);
}

}  // namespace
}  // namespace kestro::catalog
