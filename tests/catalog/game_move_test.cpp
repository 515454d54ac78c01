#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "catalog/install_fixture.hpp"
#include "core/catalog/folder_gate.hpp"
#include "core/catalog/folder_tree.hpp"
#include "core/catalog/game_move.hpp"
#include "core/catalog/game_settings.hpp"
#include "core/catalog/game_use.hpp"
#include "core/catalog/move_journal.hpp"
#include "core/json/json.hpp"
#include "support/build_paths.hpp"
#include "support/deep_tree.hpp"
#include "support/expected_of.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace kestro::catalog {
namespace {

using test_install::InstallFixture;
using test_install::make_game;
using test_install::tree_of;
namespace fs = std::filesystem;

std::string move_args(const std::string& uid, const fs::path& from, const fs::path& to) {
  return nlohmann::json{{"gameUid", uid}, {"fromPath", from.string()}, {"toPath", to.string()}}.dump();
}

// The command's refusal as the page receives it: the code it says the refusal by, and the text.
// A refusal as the page receives it; one because of other work in the game's folder names that
// work as its variant.
std::string refusal_json(const std::string& code, const std::string& text, const std::string& variant = "") {
  nlohmann::json refusal{{"code", code}, {"message", text}};
  if (!variant.empty()) refusal["params"] = {{"variant", variant}};
  return refusal.dump();
}

// Fails the `nth` call of `operation` (counting from 1) with `code`, and the rename of the game
// folder `source` itself with EXDEV, as between two file systems, so that the move copies.
TreeFaults fail_nth(std::string operation, int nth, int code, const fs::path& source) {
  auto calls = std::make_shared<int>(0);
  return TreeFaults{[=](std::string_view op, const fs::path& path) {
    if (op == "rename" && path == source) return EXDEV;
    if (op != operation) return 0;
    return ++*calls == nth ? code : 0;
  }};
}

// Thrown from a test's fault hook to cut a move off there, as a kill would.
struct CutOff {};

// The bookkeeping of a game whose stored install path is kept in `stored`, changed as the
// catalogue changes it, with `moved` called first (it may throw, to cut a move off there).
MoveBookkeeping books_in(
    std::string& stored, const std::function<void()>& moved = [] {}) {
  return MoveBookkeeping{[&stored] { return stored; },
                         [&stored, moved](const std::string& from_path, const std::string& to_path) {
                           moved();
                           if (stored == from_path) stored = to_path;
                           return Expected<void, std::string>{};
                         }};
}

// move_game_folder with the game's stored install path kept in `stored` (books_in).
Expected<MoveAnswer, dispatch::Rejection> move_noting(const settings::Settings& settings, RepoState& repo,
                                                      const fs::path& from, const fs::path& to, std::string& stored,
                                                      const std::function<void()>& moved, const TreeFaults* faults) {
  return move_game_folder(settings, repo, "vizoz", from, to, books_in(stored, moved), faults);
}
// The same for a game without a stored install path.
Expected<MoveAnswer, dispatch::Rejection> move_noting(const settings::Settings& settings, RepoState& repo,
                                                      const fs::path& from, const fs::path& to, const char* /*none*/,
                                                      const std::function<void()>& moved, const TreeFaults* faults) {
  std::string none;
  return move_noting(settings, repo, from, to, none, moved, faults);
}

// The hidden folders in `dir` that a move's copy is made in.
std::vector<fs::path> stagings_in(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".kestro-move")) found.push_back(entry.path());
  }
  return found;
}

// The modification time of `file`, as a stamp records it.
struct timespec mtime_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st.st_mtim;
}

// Sets the modification time of `file` to `time`.
void set_mtime(const fs::path& file, const struct timespec& time) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, time};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// Writes `bytes` (of the file's size) over `file` in place and gives it back the time it had: what
// two writes of a fixed-size save in one tick of the file systems' clock leave, with a look (a
// copy) between them.
void rewrite_in_one_tick(const fs::path& file, const std::string& bytes) {
  const struct timespec was = mtime_of(file);
  ASSERT_EQ(fs::file_size(file), bytes.size()) << file;
  test::write_file(file, bytes);
  set_mtime(file, was);
}

// Waits until the file systems' clock has moved on by a tick: a file changed from then on has
// another change time than any changed before.
void after_a_tick() {
  const struct timespec was = file_clock_now();
  ASSERT_TRUE(test::eventually([&] {
    const struct timespec now = file_clock_now();
    return now.tv_sec != was.tv_sec || now.tv_nsec != was.tv_nsec;
  }));
}

// Writes `bytes` (of the file's size) over `file` in place and sets its times back to those it
// had, as a restore or a sync tool that writes in place and keeps the times does: only its change
// time tells. Changed a tick after whatever was written before.
void rewrite_keeping_times(const fs::path& file, const std::string& bytes) {
  struct stat was {};
  ASSERT_EQ(::lstat(file.c_str(), &was), 0) << file;
  ASSERT_EQ(static_cast<std::size_t>(was.st_size), bytes.size()) << file;
  after_a_tick();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), 0);
  const struct timespec times[2] = {was.st_atim, was.st_mtim};
  const int timed = ::futimens(fd, times);
  ::close(fd);
  ASSERT_EQ(written, static_cast<ssize_t>(bytes.size())) << file;
  ASSERT_EQ(timed, 0) << file;
}

// A clock an hour ahead of the file systems' (TreeFaults::now): a copy or a settling begun by it
// takes every file written so far as changed long before.
struct timespec an_hour_ahead() {
  struct timespec now = file_clock_now();
  now.tv_sec += 3600;
  return now;
}

// The bytes of `file`, or "(none)" when there is none.
std::string bytes_of(const fs::path& file) {
  return fs::exists(fs::symlink_status(file)) ? test::read_file(file) : "(none)";
}

// An hour before now: a file written then is told from a later write by its time alone.
struct timespec an_hour_ago() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return {now.tv_sec - 3600, 0};
}

class MoveGame : public InstallFixture {
 protected:
  MoveGame() { make_game(source(), outside() / "keep.txt"); }
  fs::path source() const { return games() / "Vizoz"; }
};

TEST_F(MoveGame, WithinOneFileSystemTheFolderIsRenamedAndTheStoredPathsFollow) {
  const auto before = tree_of(source());
  const fs::path to = games() / "Elsewhere" / "Vizoz";
  // One game not listed yet (only its settings file names the folder), one listed game whose
  // stored path is written with a trailing separator.
  GameSettings stored;
  stored.install_path = source().string();
  stored.language = "en";
  ASSERT_TRUE(save_game_settings_now("vizoz", stored));
  make_game(games() / "River", outside() / "keep.txt");
  Game river;
  river.uid = "river";
  river.settings.install_path = (games() / "River").string() + "/";
  repo().replace_games({river});

  test::LogCapture logs;
  auto a = harness.call("move_game", move_args("vizoz", source(), to));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  EXPECT_FALSE(fs::exists(fs::symlink_status(source())));
  EXPECT_EQ(tree_of(to), before);
  EXPECT_EQ(logs.messages_containing("Moved game vizoz from " + source().string() + " to " + to.string()).size(), 1u);
  EXPECT_TRUE(logs.messages_containing("Falling back to copy").empty());
  auto file = json::parse<GameSettings>(test::read_file(*game_settings_path("vizoz")));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->install_path, to.string());
  EXPECT_EQ(file->language, "en");

  a = harness.call("move_game", move_args("river", games() / "River", games() / "Elsewhere" / "River"));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(repo().find("river")->settings.install_path, (games() / "Elsewhere" / "River").string());
  EXPECT_EQ(json::parse<GameSettings>(test::read_file(*game_settings_path("river")))->install_path,
            (games() / "Elsewhere" / "River").string());

  // A stored path naming another folder is left alone.
  stored.install_path = "/somewhere/else";
  ASSERT_TRUE(save_game_settings_now("vizoz", stored));
  ASSERT_TRUE(harness.call("move_game", move_args("vizoz", to, source())).ok);
  EXPECT_EQ(json::parse<GameSettings>(test::read_file(*game_settings_path("vizoz")))->install_path, "/somewhere/else");
}

// A move whose game is whole at the destination but whose new install path cannot be saved says
// so, and keeps its record: the next move of the game (the page's retry from the stored path)
// points the path at the destination and answers done.
TEST_F(MoveGame, AnInstallPathThatCannotBeSavedIsAFailedMoveFinishedLater) {
  const fs::path to = games() / "Elsewhere" / "Vizoz";
  const auto before = tree_of(source());
  Game vizoz;
  vizoz.uid = "vizoz";
  vizoz.settings.install_path = source().string();
  repo().replace_games({vizoz});
  // A folder where the game's settings file goes: no save can replace it.
  const fs::path settings_file = *game_settings_path("vizoz");
  fs::remove(settings_file);
  fs::create_directories(settings_file / "in the way");

  auto a = harness.call("move_game", move_args("vizoz", source(), to));
  ASSERT_FALSE(a.ok);
  const auto refusal = nlohmann::json::parse(a.json);
  EXPECT_EQ(refusal["code"], "MOVE_FAILED") << a.json;
  EXPECT_NE(refusal["message"].get<std::string>().find("could not be saved"), std::string::npos) << a.json;
  EXPECT_EQ(tree_of(to), before);
  EXPECT_EQ(recorded_moves().size(), 1u);
  EXPECT_EQ(repo().find("vizoz")->settings.install_path, source().string());

  fs::remove_all(settings_file);
  a = harness.call("move_game", move_args("vizoz", source(), to));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(repo().find("vizoz")->settings.install_path, to.string());
  EXPECT_EQ(json::parse<GameSettings>(test::read_file(settings_file))->install_path, to.string());
  EXPECT_TRUE(recorded_moves().empty());
  EXPECT_EQ(tree_of(to), before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(source())));
}

TEST_F(MoveGame, AcrossFileSystemsEveryEntryIsCopiedThenTheSourceRemoved) {
  if (other_volume().empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path from = other_volume() / "Vizoz";
  make_game(from, outside() / "keep.txt");
  fs::remove_all(source());
  const auto before = tree_of(from);

  test::LogCapture logs;
  auto a = harness.call("move_game", move_args("vizoz", from, source()));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(tree_of(source()), before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
  EXPECT_TRUE(stagings_in(games()).empty());
  EXPECT_EQ(test::read_file(outside() / "keep.txt"), "outside the roots");

  const auto lines = logs.lines();
  std::vector<std::string> moves;
  for (const auto& line : lines) {
    if (line.message.find("vizoz") == std::string::npos) continue;
    moves.push_back(std::string(log::level_name(line.level)) + " " + line.message);
  }
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(
      moves[0],
      "WARN Failed to rename install dir for vizoz: Invalid cross-device link (os error 18). Falling back to copy.");
  EXPECT_EQ(moves[1], "INFO Moved game vizoz from " + from.string() + " to " + source().string());
}

// Copied, compared and removed level by level: no walk of the move keeps a folder open per level
// or calls itself per level.
TEST_F(MoveGame, AFolderTreeOfAnyDepthIsMovedWithAFewOpenFolders) {
  test::make_deep_chain(source() / "data" / "deep" / "saves", test::kDeepChain);
  const fs::path to = games() / "Moved";
  const TreeFaults cross = fail_nth("none", 0, 0, source());
  {
    test::FewFreeFiles few(test::kFewFiles);
    bool moved = false;
    auto result = move_noting(
        settings::load_settings_or_default(), repo(), source(), to, "", [&] { moved = true; }, &cross);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(moved);
    EXPECT_FALSE(fs::exists(fs::symlink_status(source())));
    // The comparison settling makes of one side of a move with the other, here of the moved
    // folder with itself.
    const settings::Settings settings = settings::load_settings_or_default();
    auto side = [&] {
      auto folder = test::value_of(repo().folder_gate().claim(
          repo(), settings, "vizoz", to, to.string(), FolderWork::Settle, {dispatch::codes::kMoveNotGameFolder}));
      EXPECT_TRUE(folder && folder->open(false));
      return folder;
    };
    const auto one = side();
    const auto other = side();
    ASSERT_TRUE(one && other);
    auto alike = entries_alike(*one, *other, file_clock_now());
    ASSERT_TRUE(alike) << alike.error().text();
    EXPECT_TRUE(alike->all);
    EXPECT_TRUE(alike->entries.contains("data/deep/saves"));
  }
  EXPECT_EQ(test::deep_chain_shape(to / "data" / "deep" / "saves"), (test::ChainShape{test::kDeepChain, true}));
  test::remove_deep(source());
  test::remove_deep(to);
}

TEST_F(MoveGame, RefusalsChangeNothing) {
  fs::create_directories(games() / "Empty");
  fs::create_directories(games() / "Other" / "bin");
  test::write_file(games() / "Holder" / "deep" / "Tide" / ".version.json",
                   R"({"version":"1","installedAt":1,"platform":"windows","gameUid":"tide"})");
  test::write_file(games() / "file", "x");
  fs::create_symlink(outside(), games() / "out");
  repo().use_checks().add(GameUse::Downloading, [](std::string_view uid) { return uid == "river"; });
  repo().use_checks().add(GameUse::Running, [](std::string_view uid) { return uid == "vizoz-running"; });
  const auto games_before = tree_of(games());
  const auto outside_before = tree_of(outside());

  const struct {
    const char* uid;
    std::string from;
    std::string to;
    std::string code;
    std::string error;
    std::string variant = "";
  } cases[] = {
      {"vizoz", source(), games() / "Other", "MOVE_DESTINATION_EXISTS", "IO error: Destination already exists"},
      {"vizoz", source(), games() / "Empty", "MOVE_DESTINATION_EXISTS", "IO error: Destination already exists"},
      {"vizoz", source(), games() / "file", "MOVE_DESTINATION_EXISTS", "IO error: Destination already exists"},
      // Refused as a folder that is there, before anything looks through it for other games'.
      {"vizoz", source(), games() / "Holder", "MOVE_DESTINATION_EXISTS", "IO error: Destination already exists"},
      {"vizoz", source(), outside() / "Vizoz", "MOVE_PATH_REFUSED", "Path is outside allowed install roots."},
      {"vizoz", outside(), games() / "New", "MOVE_PATH_REFUSED", "Path is outside allowed install roots."},
      // A link inside a root that leads out of every root.
      {"vizoz", source(), games() / "out" / "Vizoz", "MOVE_PATH_REFUSED", "Path is outside allowed install roots."},
      {"vizoz", source(), "games/New", "MOVE_PATH_REFUSED", "Path must be absolute."},
      {"vizoz", "  ", games() / "New", "MOVE_PATH_REFUSED", "Path must be absolute."},
      {"vizoz", source(), (games() / ".." / "games" / "New").string(), "MOVE_PATH_REFUSED",
       "Path contains parent directory traversal."},
      {"vizoz", games(), other_volume().empty() ? sandbox.root() / "games2" : other_volume() / "games",
       "MOVE_PATH_REFUSED",
       other_volume().empty() ? "Path is outside allowed install roots."
                              : "IO error: Move paths must not be or contain an install root"},
      {"vizoz", source(), source() / "bin" / "Vizoz", "MOVE_INTO_SOURCE",
       "IO error: Destination must not be inside the source folder"},
      // A folder of the user's inside the root: neither the game's stored folder nor an install.
      {"vizoz", games() / "Other", games() / "New", "MOVE_NOT_GAME_FOLDER",
       "IO error: Not a game's install folder: it is not the game's install path and holds no .hashes.json or "
       ".version.json"},
      {"river", source(), games() / "New", "MOVE_GAME_IN_USE", "IO error: Cannot move river while it is downloading",
       "downloading"},
      {"vizoz-running", source(), games() / "New", "MOVE_GAME_IN_USE",
       "IO error: Cannot move vizoz-running while it is running", "running"},
  };
  for (const auto& c : cases) {
    auto a = harness.call("move_game", move_args(c.uid, c.from, c.to));
    EXPECT_FALSE(a.ok) << c.from << " -> " << c.to;
    EXPECT_EQ(a.json, refusal_json(c.code, c.error, c.variant)) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(tree_of(games()), games_before);
  EXPECT_EQ(tree_of(outside()), outside_before);

  // The same folder after trimming: nothing to do.
  test::LogCapture logs;
  auto a = harness.call("move_game", move_args("vizoz", " " + source().string() + "\t", source()));
  EXPECT_EQ(a.json, refusal_json("MOVE_PATH_REFUSED", "Path must be absolute."));
  a = harness.call("move_game", move_args("vizoz", source().string() + "  ", source()));
  EXPECT_EQ(a.json, "null");
  EXPECT_TRUE(logs.messages_containing("Moved game").empty());
  EXPECT_EQ(tree_of(games()), games_before);
}

// One game per folder: a move refuses a destination another game is installed in (or inside
// one, or an install location), a source holding another game's folder, and a record of a move
// (planted beside the other game's folder, or left in the launcher's own record of moves) never
// hands one game the other's folder.
TEST_F(MoveGame, AGameIsNeverMovedIntoAnotherGamesFolder) {
  const fs::path tide = games() / "Tide";
  const fs::path ember = games() / "Ember";
  make_game(tide, outside() / "keep.txt");
  test::write_file(tide / ".version.json", R"({"version":"1","installedAt":1,"platform":"windows","gameUid":"tide"})");
  fs::create_directories(ember);
  make_game(games() / "Pack", outside() / "keep.txt");
  make_game(games() / "Pack" / "River", outside() / "keep.txt");
  auto game = [](std::string uid, std::string name, const fs::path& folder) {
    Game g;
    g.uid = std::move(uid);
    g.name = std::move(name);
    g.settings.install_path = folder.string();
    return g;
  };
  repo().replace_games({game("vizoz", "Vizoz", source()), game("tide", "Tide Runner", tide),
                        game("ember", "Ember Tales", ember), game("pack", "Pack", games() / "Pack"),
                        game("river", "River", games() / "Pack" / "River")});
  test::write_file(games() / ".Tide.kestro-move-from", ember.string());
  const auto before = tree_of(games());
  const auto stored_paths = [&] {
    std::map<std::string, std::string> out;
    for (const auto& g : repo().games()) out[g.uid] = g.settings.install_path;
    return out;
  };
  const auto stored_before = stored_paths();

  const struct {
    const char* uid;
    fs::path from;
    fs::path to;
    std::string code;
    std::string text;
  } cases[] = {
      {"vizoz", source(), tide, "FOLDER_OF_ANOTHER_GAME", tide.string() + " is already the folder of Tide Runner"},
      {"vizoz", source(), tide / "Vizoz", "FOLDER_INSIDE_GAME",
       (tide / "Vizoz").string() + " is inside the folder of Tide Runner"},
      {"vizoz", source(), games(), "FOLDER_IS_LOCATION",
       games().string() + " is an install location or holds one: choose a folder inside it"},
      // The marker beside the other game's folder names this game's (empty) folder.
      {"ember", ember, tide, "FOLDER_OF_ANOTHER_GAME", tide.string() + " is already the folder of Tide Runner"},
      {"pack", games() / "Pack", games() / "New", "FOLDER_HOLDS_GAME",
       (games() / "Pack").string() + " holds the folder of River"},
      {"vizoz", tide, games() / "New", "MOVE_NOT_GAME_FOLDER", tide.string() + " is the folder of Tide Runner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uid) + ": " + c.from.string() + " -> " + c.to.string());
    EXPECT_EQ(harness.call("move_game", move_args(c.uid, c.from, c.to)).json, refusal_json(c.code, c.text));
    EXPECT_EQ(tree_of(games()), before);
    EXPECT_EQ(stored_paths(), stored_before);
  }

  // A record of a move of ember onto tide's folder, as a run cut off would have left it: the next
  // start drops it and leaves both folders, and ember's stored path, as they are.
  ASSERT_TRUE(record_game_move("ember", {ember, tide, ember, tide}));
  settle_recorded_moves(settings::load_settings_or_default(), repo(),
                        [&](const std::string& uid) { return catalogue_bookkeeping(repo(), uid); });
  EXPECT_TRUE(recorded_moves().empty());
  EXPECT_EQ(tree_of(games()), before);
  EXPECT_EQ(stored_paths(), stored_before);
}

TEST_F(MoveGame, ACopyThatFailsPartWayLeavesTheSourceWholeAndTheDestinationFree) {
  ::mkfifo((source() / "data" / "pipe").c_str(), 0600);
  const auto before = tree_of(source());
  fs::remove(source() / "data" / "pipe");
  const auto before_plain = tree_of(source());
  const fs::path to = games() / "Moved" / "Vizoz";
  const settings::Settings settings = settings::load_settings_or_default();

  const struct {
    const char* operation;
    int nth;
    int code;
    std::string error;
  } cases[] = {
      {"copy", 3, ENOSPC, "IO error: No space left on device (os error 28)"},
      {"mkdir", 1, EROFS, "IO error: Read-only file system (os error 30)"},
      {"mkdir", 3, EDQUOT, "IO error: Disk quota exceeded (os error 122)"},
      {"link", 2, EACCES, "IO error: Permission denied (os error 13)"},
      {"list", 2, EIO, "IO error: Input/output error (os error 5)"},
      {"sync", 1, EIO, "IO error: Input/output error (os error 5)"},
      // Something else took the destination while the copy ran.
      {"rename", 1, EEXIST, "IO error: Destination already exists"},
  };
  for (const auto& c : cases) {
    const TreeFaults faults = fail_nth(c.operation, c.nth, c.code, source());
    bool moved = false;
    auto result = move_noting(
        settings, repo(), source(), to, "", [&] { moved = true; }, &faults);
    ASSERT_FALSE(result) << c.operation;
    EXPECT_EQ(result.error().message, c.error) << c.operation;
    EXPECT_EQ(result.error().code, c.code == EEXIST ? "MOVE_DESTINATION_EXISTS" : "MOVE_FAILED") << c.operation;
    EXPECT_FALSE(moved) << c.operation;
    EXPECT_EQ(tree_of(source()), before_plain) << c.operation;
    EXPECT_FALSE(fs::exists(fs::symlink_status(to))) << c.operation;
    EXPECT_TRUE(stagings_in(to.parent_path()).empty()) << c.operation;
  }

  // A FIFO is neither copied as a file (reading it would block) nor dropped.
  ::mkfifo((source() / "data" / "pipe").c_str(), 0600);
  const TreeFaults cross = fail_nth("none", 0, 0, source());
  auto result = move_noting(
      settings, repo(), source(), to, "", [] {}, &cross);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (dispatch::Rejection{"MOVE_FAILED", "IO error: Cannot copy special file " +
                                                                    (source() / "data" / "pipe").string()}));
  EXPECT_EQ(tree_of(source()), before);
  EXPECT_FALSE(fs::exists(to));
}

// A folder of the game swapped for a link to the player's files while the copy walks it, or
// while the source is removed once copied: the copy reads only what it opened inside the game
// (and, the source having changed, is not put in place), the removal removes the link as a link.
TEST_F(MoveGame, AFolderSwappedForALinkMidCopyLeadsNowhere) {
  fs::create_directories(outside() / "deep");
  test::write_file(outside() / "deep" / "secret.txt", "the player's");
  const auto outside_before = tree_of(outside());
  const fs::path to = games() / "Moved";
  for (const int swapped_at_listing : {1, 2}) {
    const bool during_copy = swapped_at_listing == 1;
    SCOPED_TRACE(during_copy ? "during the copy" : "during the removal");
    for (const auto& entry : fs::directory_iterator(games())) fs::remove_all(entry.path());
    make_game(source(), outside() / "keep.txt");
    int listings = 0;
    std::map<std::string, std::string> copied;
    TreeFaults swap{[&](std::string_view op, const fs::path& path) {
      if (op == "rename" && path == source()) return EXDEV;
      if (op == "sync") copied = tree_of(path);
      if (op == "list" && path == source() / "data" / "deep" && ++listings == swapped_at_listing) {
        fs::rename(source() / "data", source() / "data-was-here");
        fs::create_directory_symlink(outside(), source() / "data");
      }
      return 0;
    }};
    auto moved = move_noting(
        settings::load_settings_or_default(), repo(), source(), to, "", [] {}, &swap);
    EXPECT_EQ(tree_of(outside()), outside_before);
    EXPECT_EQ(copied.count("data/deep/secret.txt"), 0u);
    EXPECT_EQ(copied.count("data/deep/b.dat"), 1u);
    EXPECT_EQ(fs::exists(to), !during_copy);
    if (during_copy) {
      EXPECT_FALSE(moved);
      EXPECT_TRUE(fs::is_symlink(source() / "data"));
    } else {
      // What the removal did not see (the folder under its new name) may stay; the link went.
      EXPECT_FALSE(fs::exists(fs::symlink_status(source() / "data")));
    }
  }
}

// The game played (or its folder used otherwise) while a copy of it is made: what changed in the
// source since the copy began is not removed with it; the move stops and leaves the source as
// it is now, with nothing of the move at the destination.
TEST_F(MoveGame, ASourceChangedWhileItIsCopiedIsNotRemoved) {
  const fs::path to = games() / "Moved";
  const settings::Settings settings = settings::load_settings_or_default();
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"a save written", [&] { test::write_file(source() / "saves" / "slot1.sav", "played during the move"); }},
      {"a file rewritten", [&] { test::write_file(source() / "data" / "deep" / "b.dat", std::string(2000, 'c')); }},
      {"a file rewritten in place with its times set back",
       [&] { rewrite_keeping_times(source() / "data" / "deep" / "b.dat", std::string(2000, 'c')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(source());
    make_game(source(), outside() / "keep.txt");
    std::string stored = source().string();
    // The change lands once the last file has been copied, just before the copy goes in place.
    TreeFaults during{[&](std::string_view op, const fs::path& path) {
      if (op == "rename" && path == source()) return EXDEV;
      if (op == "sync") c.change();
      return 0;
    }};
    auto result = move_noting(
        settings, repo(), source(), to, stored, [&] { stored = to.string(); }, &during);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (dispatch::Rejection{"MOVE_SOURCE_CHANGED",
                                                   "IO error: The game's folder changed while "
                                                   "it was copied; nothing was moved"}));
    const auto now = tree_of(source());
    c.change();
    EXPECT_EQ(tree_of(source()), now) << "the change was lost";
    EXPECT_EQ(stored, source().string());
    for (const auto& entry : fs::directory_iterator(games())) {
      EXPECT_TRUE(entry.path() == source()) << "left by the move: " << entry.path();
    }
  }
}

// The game (or the player) writes into the source once the copy is whole: at the instant the copy
// is put in place, as the source's removal begins, or into a folder the removal has just emptied.
// What the copy took goes from the source, what was written since stays there with the folders
// holding it, and the move succeeds naming it. The game's files were written long before the copy,
// so that their stamps alone decide: a file replaced by another of the same size and time is told
// by its identity, one written in place with its times set back by its change time.
TEST_F(MoveGame, WhatIsWrittenIntoTheSourceAsACopiedMoveEndsIsKept) {
  const fs::path to = games() / "Moved";
  const settings::Settings settings = settings::load_settings_or_default();
  const auto write_meanwhile = [&] {
    test::write_file(source() / "saves" / "autosave.sav", "saved as the move ended");
    test::write_file(source() / "data" / "deep" / "new.sav", "another save");
    test::write_file(source() / "data" / "a.dat", std::string(1000, 'n'));
    const auto time = fs::last_write_time(source() / "bin" / "vizoz");
    const std::string same_size(fs::file_size(source() / "bin" / "vizoz"), 'r');
    test::write_file(source() / "bin" / "replacement", same_size);
    fs::last_write_time(source() / "bin" / "replacement", time);
    fs::rename(source() / "bin" / "replacement", source() / "bin" / "vizoz");
  };
  using Names = std::vector<std::string>;
  const MoveResult four{4, {"bin/vizoz", "data/a.dat", "data/deep/new.sav", "saves/"}, source().string()};
  const Names four_left{"bin",       "bin/vizoz",         "data",  "data/a.dat",
                        "data/deep", "data/deep/new.sav", "saves", "saves/autosave.sav"};
  const struct {
    const char* name;
    std::function<bool(std::string_view op, const fs::path& path, int listings)> now;
    std::function<void()> write;
    MoveResult kept;
    Names left;
  } instants[] = {
      {"as the copy is put in place",
       [&](std::string_view op, const fs::path& path, int) {
         return op == "rename" && path.filename().native().starts_with(".Moved.");
       },
       write_meanwhile, four, four_left},
      {"as the source's removal begins",
       [&](std::string_view op, const fs::path& path, int listings) {
         return op == "list" && path == source() && listings == 2;
       },
       write_meanwhile, four, four_left},
      {"a same-size rewrite with the time set back, as the copy is put in place",
       [&](std::string_view op, const fs::path& path, int) {
         return op == "rename" && path.filename().native().starts_with(".Moved.");
       },
       [&] { rewrite_keeping_times(source() / "data" / "deep" / "b.dat", std::string(2000, 'r')); },
       MoveResult{1, {"data/deep/b.dat"}, source().string()}, Names{"data", "data/deep", "data/deep/b.dat"}},
      {"into a folder the removal has emptied",
       [&](std::string_view op, const fs::path& path, int) {
         return op == "remove" && path == source() / "data" / "deep";
       },
       [&] { test::write_file(source() / "data" / "deep" / "late.sav", "saved late"); },
       MoveResult{1, {"data/deep/late.sav"}, source().string()}, Names{"data", "data/deep", "data/deep/late.sav"}},
      {"into the source once it is empty",
       [&](std::string_view op, const fs::path& path, int) { return op == "remove" && path == source(); },
       [&] { test::write_file(source() / "saves" / "last.sav", "saved last"); },
       MoveResult{1, {"saves/"}, source().string()}, Names{"saves", "saves/last.sav"}},
  };
  for (const auto& instant : instants) {
    SCOPED_TRACE(instant.name);
    for (const auto& entry : fs::directory_iterator(games())) fs::remove_all(entry.path());
    make_game(source(), outside() / "keep.txt");
    const auto before = tree_of(source());
    // Whatever is written from here on has a change time of its own.
    after_a_tick();
    int listings = 0;
    bool written = false;
    TreeFaults faults{[&](std::string_view op, const fs::path& path) {
                        if (op == "rename" && path == source()) return EXDEV;
                        if (op == "list" && path == source()) ++listings;
                        if (!written && instant.now(op, path, listings)) {
                          instant.write();
                          written = true;
                        }
                        return 0;
                      },
                      an_hour_ahead};
    std::string stored = source().string();
    test::LogCapture logs;
    auto moved = move_noting(
        settings, repo(), source(), to, stored, [] {}, &faults);
    ASSERT_TRUE(moved) << moved.error().message;
    ASSERT_TRUE(written);
    EXPECT_EQ(*moved, instant.kept);
    std::string names;
    for (const auto& name : instant.kept.kept_examples) names += (names.empty() ? "" : ", ") + name;
    EXPECT_EQ(logs.messages_containing(
                      fmt::format("Kept {} {} that changed after the copy in {}: {}", instant.kept.items_kept,
                                  instant.kept.items_kept == 1 ? "item" : "items", source().string(), names))
                  .size(),
              1u);
    EXPECT_EQ(tree_of(to), before);
    EXPECT_EQ(stored, to.string());
    EXPECT_TRUE(recorded_moves().empty());
    // What was written meanwhile, and only that, is at the old folder.
    Names left;
    for (const auto& [name, kind] : tree_of(source())) left.push_back(name);
    EXPECT_EQ(left, instant.left);
  }
  // The answer as the page reads it.
  EXPECT_EQ(json::to_compact(MoveAnswer(four)),
            R"({"itemsKept":4,"keptExamples":["bin/vizoz","data/a.dat","data/deep/new.sav","saves/"],"keptIn":")" +
                source().string() + R"("})");
  EXPECT_EQ(test::read_file(source() / "saves" / "last.sav"), "saved last");
}

// A copy that read a file between two writes in one tick of the clock the file systems stamp with
// (its times and size as the copy found them, its bytes not) is not proven by its stamp: a file
// changed near the copy goes from the source only once its bytes are those of the copy, and stays,
// named, when they differ or cannot be read. A file changed well before the copy goes by its stamp
// alone, its bytes unread.
TEST_F(MoveGame, AFileWrittenNearTheCopyGoesOnlyWhenItsBytesAreTheCopys) {
  const fs::path to = games() / "Moved";
  // The saves a tick after the game's files, and the copy begun as long after the first save as
  // still counts as near it: the game's files count as changed well before.
  after_a_tick();
  for (const char* save : {"rewritten.sav", "same.sav", "unreadable.sav"}) {
    test::write_file(source() / "saves" / save, "slot 1 of 2");
  }
  struct stat first {};
  ASSERT_EQ(::lstat((source() / "saves" / "rewritten.sav").c_str(), &first), 0);
  const struct timespec started { first.st_ctim.tv_sec + 2, first.st_ctim.tv_nsec };
  const auto before = tree_of(source());
  std::set<fs::path> compared;
  TreeFaults faults{[&](std::string_view op, const fs::path& path) {
                      if (op == "rename" && path == source()) return EXDEV;
                      // As the whole copy goes in place: told by its change time when written in a
                      // later tick than the copy read it, else by its bytes only.
                      if (op == "rename" && path.filename().native().starts_with(".Moved.")) {
                        rewrite_in_one_tick(source() / "saves" / "rewritten.sav", "slot 2 of 2");
                      }
                      if (op != "compare") return 0;
                      compared.insert(path);
                      return path.filename() == "unreadable.sav" ? EIO : 0;
                    },
                    [&] { return started; }};
  std::string stored = source().string();
  test::LogCapture logs;
  auto moved = move_noting(
      settings::load_settings_or_default(), repo(), source(), to, stored, [] {}, &faults);
  ASSERT_TRUE(moved) << moved.error().message;
  const MoveResult kept{2, {"saves/rewritten.sav", "saves/unreadable.sav"}, source().string()};
  EXPECT_EQ(*moved, MoveAnswer(kept));
  EXPECT_EQ(logs.messages_containing("Kept 2 items that changed after the copy in " + source().string() +
                                     ": saves/rewritten.sav, saves/unreadable.sav")
                .size(),
            1u);
  // The rewritten save is told by its change time when the rewrite came a tick later, else by its
  // bytes.
  compared.erase(source() / "saves" / "rewritten.sav");
  EXPECT_EQ(compared, (std::set<fs::path>{source() / "saves" / "same.sav", source() / "saves" / "unreadable.sav"}));
  EXPECT_EQ(tree_of(to), before);
  EXPECT_EQ(bytes_of(to / "saves" / "rewritten.sav"), "slot 1 of 2");
  std::vector<std::string> left;
  for (const auto& [name, kind] : tree_of(source())) left.push_back(name);
  EXPECT_EQ(left, (std::vector<std::string>{"saves", "saves/rewritten.sav", "saves/unreadable.sav"}));
  EXPECT_EQ(bytes_of(source() / "saves" / "rewritten.sav"), "slot 2 of 2");
  EXPECT_EQ(stored, to.string());
  EXPECT_TRUE(recorded_moves().empty());
}

// Writes `bytes` over the start of `file` in place, as a game rewriting part of a large save does
// (its size stays); with `times_kept`, gives it back its modification time too, so that only its
// change time tells.
void write_over_start(const fs::path& file, const std::string& bytes, bool times_kept) {
  struct stat was {};
  ASSERT_EQ(::lstat(file.c_str(), &was), 0) << file;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), 0);
  const struct timespec times[2] = {was.st_atim, was.st_mtim};
  const int timed = times_kept ? ::futimens(fd, times) : 0;
  ::close(fd);
  ASSERT_EQ(written, static_cast<ssize_t>(bytes.size())) << file;
  ASSERT_EQ(timed, 0) << file;
}

// A large save written just before the copy (so that only its bytes prove the copy), rewritten in
// part while its removal compares them with the copy's: behind where the comparison reads, or once
// they are compared, as it is about to go; by a plain write or one that sets its time back. Whether
// the move removes it or the settling of a move cut off after its copy does, the save stays at the
// old folder with its new bytes, named in the answer (the settling's in the retry's), and the copy
// keeps the bytes it read.
TEST_F(MoveGame, ASaveWrittenAsItsBytesAreComparedIsKeptAndNamed) {
  const fs::path to = games() / "Moved";
  const settings::Settings settings = settings::load_settings_or_default();
  const std::string save = "saves/world.sav";
  // Many blocks of a comparison's reads.
  const std::string old_bytes(std::size_t{1} << 20, 'o');
  const std::string new_start(std::size_t{64} << 10, 'n');
  const struct {
    const char* name;
    std::string_view op;  // the step the write comes at, on the save
    int nth;
  } instants[] = {
      {"behind where the comparison reads", "read", 2},
      {"once compared, as it is about to go", "remove", 1},
  };
  for (const bool settling : {false, true}) {
    for (const auto& instant : instants) {
      for (const bool times_kept : {false, true}) {
        SCOPED_TRACE(settling ? "removed by the settling" : "removed by the move");
        SCOPED_TRACE(instant.name);
        SCOPED_TRACE(times_kept ? "its time set back" : "a plain write");
        for (const auto& entry : fs::directory_iterator(games())) fs::remove_all(entry.path());
        make_game(source(), outside() / "keep.txt");
        after_a_tick();
        test::write_file(source() / save, old_bytes);
        struct stat saved {};
        ASSERT_EQ(::lstat((source() / save).c_str(), &saved), 0);
        // The copy begun as long after the save as still counts as near it.
        const struct timespec started { saved.st_ctim.tv_sec + 2, saved.st_ctim.tv_nsec };
        const auto now = [&] { return started; };
        int calls = 0;
        bool written = false;
        const TreeFaults faults{[&](std::string_view op, const fs::path& path) {
                                  if (op == "rename" && path == source()) return EXDEV;
                                  if (!written && op == instant.op && path == source() / save &&
                                      ++calls == instant.nth) {
                                    write_over_start(source() / save, new_start, times_kept);
                                    written = true;
                                  }
                                  return 0;
                                },
                                now};
        std::string stored = source().string();
        MoveAnswer answer;
        if (!settling) {
          auto moved = move_noting(
              settings, repo(), source(), to, stored, [] {}, &faults);
          ASSERT_TRUE(moved) << moved.error().message;
          answer = *moved;
        } else {
          const TreeFaults cross{[&](std::string_view op, const fs::path& path) {
                                   return op == "rename" && path == source() ? EXDEV : 0;
                                 },
                                 now};
          try {
            (void)move_noting(
                settings, repo(), source(), to, stored, [] { throw CutOff{}; }, &cross);
            FAIL() << "the move was not cut off";
          } catch (const CutOff&) {
          }
          const MoveBookkeeping books = books_in(stored);
          settle_recorded_moves(
              settings, repo(), [&](const std::string&) { return books; }, std::nullopt, &faults);
          auto retry = move_noting(
              settings, repo(), to, to, stored, [] {}, nullptr);
          ASSERT_TRUE(retry) << retry.error().message;
          answer = *retry;
        }
        ASSERT_TRUE(written);
        EXPECT_EQ(answer, MoveAnswer(MoveResult{1, {save}, source().string()}));
        // Told apart by what the start holds, so that a failure does not print a megabyte.
        const auto start_of = [](const fs::path& file) { return bytes_of(file).substr(0, 4); };
        EXPECT_EQ(start_of(source() / save), "nnnn");
        EXPECT_TRUE(bytes_of(source() / save) == new_start + old_bytes.substr(new_start.size()));
        EXPECT_EQ(start_of(to / save), "oooo");
        EXPECT_TRUE(bytes_of(to / save) == old_bytes);
        EXPECT_EQ(stored, to.string());
        EXPECT_TRUE(recorded_moves().empty());
        std::vector<std::string> left;
        for (const auto& [name, kind] : tree_of(source())) left.push_back(name);
        EXPECT_EQ(left, (std::vector<std::string>{"saves", save}));
      }
    }
  }
}

TEST_F(MoveGame, ASourceThatCannotBeRemovedLeavesTheCompleteCopyInPlace) {
  const auto before = tree_of(source());
  const fs::path to = games() / "Moved";
  const TreeFaults faults = fail_nth("remove", 2, EBUSY, source());
  bool moved = false;
  auto result = move_noting(
      settings::load_settings_or_default(), repo(), source(), to, "", [&] { moved = true; }, &faults);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (dispatch::Rejection{"MOVE_FAILED", "IO error: Device or resource busy (os error 16)"}));
  EXPECT_TRUE(moved);
  EXPECT_EQ(tree_of(to), before);
  EXPECT_TRUE(fs::exists(source()));
}

// A move between file systems cut off after its copy was put in place, before the source was
// removed: the next move of the game finishes it first (the stored path follows, the source goes,
// the record of the move goes), instead of leaving two copies; the move asked again then has
// nothing left to do, and succeeds.
TEST_F(MoveGame, AMoveCutOffAfterItsCopyIsFinishedBeforeTheNextMoveOfTheGame) {
  const auto before = tree_of(source());
  const fs::path to = games() / "Moved";
  GameSettings stored;
  stored.install_path = source().string();
  ASSERT_TRUE(save_game_settings_now("vizoz", stored));

  // The state such a cut leaves: the whole copy in place, its record kept, the source and the
  // stored path as they were.
  const TreeFaults faults = fail_nth("remove", 1, EIO, source());
  bool moved = false;
  auto cut = move_noting(
      settings::load_settings_or_default(), repo(), source(), to, "", [&] { moved = true; }, &faults);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(moved);
  ASSERT_EQ(tree_of(to), before);
  ASSERT_EQ(tree_of(source()), before);
  EXPECT_EQ(json::parse<GameSettings>(test::read_file(*game_settings_path("vizoz")))->install_path, source().string());
  ASSERT_EQ(recorded_moves().size(), 1u);

  // Another move of the game: the cut-off one is finished first, and the destination, now the
  // game's, is not taken for this one.
  make_game(games() / "River", outside() / "keep.txt");
  test::LogCapture logs;
  EXPECT_EQ(harness.call("move_game", move_args("vizoz", games() / "River", to)).json,
            refusal_json("MOVE_DESTINATION_EXISTS", "IO error: Destination already exists"));
  EXPECT_EQ(logs.messages_containing("Finishing the interrupted move of game vizoz").size(), 1u);
  EXPECT_EQ(tree_of(to), before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(source())));
  EXPECT_EQ(json::parse<GameSettings>(test::read_file(*game_settings_path("vizoz")))->install_path, to.string());
  EXPECT_TRUE(recorded_moves().empty());
  for (const auto& entry : fs::directory_iterator(games())) {
    EXPECT_FALSE(entry.path().filename().native().starts_with(".Moved")) << entry.path();
  }

  // The move asked again: done already.
  auto a = harness.call("move_game", move_args("vizoz", source(), to));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(tree_of(to), before);
  // Once finished, the destination is an ordinary existing folder again.
  make_game(source(), outside() / "keep.txt");
  EXPECT_EQ(harness.call("move_game", move_args("vizoz", source(), to)).json,
            refusal_json("MOVE_DESTINATION_EXISTS", "IO error: Destination already exists"));
}

// A record of a move whose destination exists finishes it only while the source is what was
// copied there: the player's folder it may name, or a source used since the copy, is left alone.
TEST_F(MoveGame, ARecordedMoveIsFinishedOnlyWhileTheSourceIsWhatWasCopied) {
  const fs::path to = games() / "Dest";
  const fs::path personal = games() / "Personal2";
  const settings::Settings settings = settings::load_settings_or_default();
  const TreeFaults cross = fail_nth("none", 0, 0, source());
  const struct {
    const char* name;
    std::function<fs::path()> plant;  // makes the state, answers the source to move
  } cases[] = {
      {"a record naming the player's folder",
       [&] {
         make_game(to, outside() / "keep.txt");
         fs::create_directories(personal / "photos");
         test::write_file(personal / "photos" / "photo.jpg", "the player's");
         EXPECT_TRUE(record_game_move("vizoz", {personal, to, personal, to}));
         return personal;
       }},
      {"the source got a new file after the copy",
       [&] {
         const auto cut = fail_nth("remove", 1, EIO, source());
         (void)move_noting(
             settings, repo(), source(), to, "", [] {}, &cut);
         test::write_file(source() / "saves" / "slot1.sav", "played on after the copy");
         return source();
       }},
      {"the source was updated after the copy",
       [&] {
         const auto cut = fail_nth("remove", 1, EIO, source());
         (void)move_noting(
             settings, repo(), source(), to, "", [] {}, &cut);
         test::write_file(source() / ".hashes.json", R"({"main":{"files":{}}})");
         return source();
       }},
      {"a file of the source changed after the copy",
       [&] {
         const auto cut = fail_nth("remove", 1, EIO, source());
         (void)move_noting(
             settings, repo(), source(), to, "", [] {}, &cut);
         test::write_file(source() / "data" / "deep" / "b.dat", "a newer save");
         return source();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(to);
    fs::remove_all(personal);
    fs::remove_all(source());
    make_game(source(), outside() / "keep.txt");
    const fs::path from = c.plant();
    const auto from_before = tree_of(from);
    const auto to_before = tree_of(to);
    auto result = move_noting(
        settings, repo(), from, to, "", [] {}, &cross);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (dispatch::Rejection{"MOVE_DESTINATION_EXISTS", "IO error: Destination already exists"}));
    EXPECT_EQ(tree_of(from), from_before);
    EXPECT_EQ(tree_of(to), to_before);
  }
}

// A move cut off at each of its steps in turn, as a kill would cut it, then the page's retry: the
// move from the game's stored install path to the destination, at once or after a new start
// (which settles the move first). Either ends with one whole copy of the game where its stored
// path points, nothing of it at the other side (no copy, no staging folder) and no record left;
// also for a game without a hash file yet (its first download was cut short).
TEST_F(MoveGame, CutOffAtAnyStepTheRetryFromTheStoredPathEndsWithOneWholeCopy) {
  const fs::path to = games() / "Moved";
  const settings::Settings settings = settings::load_settings_or_default();
  for (const bool hashed : {true, false}) {
    for (const bool across : {false, true}) {
      for (const bool restart : {false, true}) {
        SCOPED_TRACE(hashed ? "with its hash file" : "without a hash file");
        SCOPED_TRACE(across ? "across file systems" : "within one file system");
        SCOPED_TRACE(restart ? "retried after a new start" : "retried at once");
        int cut = 1;
        for (;; ++cut) {
          SCOPED_TRACE("cut off at step " + std::to_string(cut));
          for (const auto& entry : fs::directory_iterator(games())) fs::remove_all(entry.path());
          make_game(source(), outside() / "keep.txt");
          if (!hashed) fs::remove(source() / ".hashes.json");
          const auto before = tree_of(source());
          std::string stored = source().string();
          int steps = 0;
          TreeFaults faults{[&](std::string_view op, const fs::path& path) {
            if (++steps == cut) throw CutOff{};
            return across && op == "rename" && path == source() ? EXDEV : 0;
          }};
          auto moved = [&] {
            if (++steps == cut) throw CutOff{};
          };
          bool cut_off = false;
          try {
            (void)move_noting(settings, repo(), source(), to, stored, moved, &faults);
          } catch (const CutOff&) {
            cut_off = true;
          }
          if (!cut_off) break;

          const TreeFaults cross = fail_nth("none", 0, 0, across ? source() : fs::path());
          if (restart) {
            const MoveBookkeeping books = books_in(stored);
            settle_recorded_moves(
                settings, repo(), [&](const std::string&) { return books; }, std::nullopt, &cross);
          }
          const std::string from = stored;
          auto retry = move_noting(
              settings, repo(), from, to, stored, [] {}, &cross);
          ASSERT_TRUE(retry) << retry.error().message;
          EXPECT_EQ(stored, to.string());
          EXPECT_EQ(tree_of(to), before);
          EXPECT_FALSE(fs::exists(fs::symlink_status(source())));
          for (const auto& entry : fs::directory_iterator(games())) {
            EXPECT_TRUE(entry.path() == to) << "left beside the game: " << entry.path();
          }
          EXPECT_TRUE(recorded_moves().empty());
        }
        // Every step was cut off once before a move ran through.
        EXPECT_GT(cut, across ? 20 : 3);
      }
    }
  }
}

// A move between file systems cut off as it removed the source, into which the game had just
// written saves: the settling finishes it as the move would have (the game's other files go from
// the old folder, the saves stay), in the same run or at the next start, and the page's retry
// answers what stayed and where, as the move would have, once; also in a later run than the one
// that settled it, and with the paths first asked as with the stored path that names the new folder.
// Once told, the old folder is the player's: a move onto the game's folder from it is refused.
TEST_F(MoveGame, AMoveCutOffAsItRemovedTheSourceIsFinishedAndItsRetryNamesWhatStayed) {
  const fs::path to = games() / "Moved";
  const settings::Settings settings = settings::load_settings_or_default();
  const auto stored_path = [] {
    return json::parse<GameSettings>(test::read_file(*game_settings_path("vizoz")))->install_path;
  };
  const struct {
    const char* name;
    bool restart;      // settled at a start, the retry in the run after it
    bool first_paths;  // the retry from the old folder, as the move was first asked
  } cases[] = {
      {"settled in this run, retried from the stored path", false, false},
      {"settled in this run, retried with the paths first asked", false, true},
      {"settled at a start, retried in a later run from the stored path", true, false},
      {"settled at a start, retried in a later run with the paths first asked", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(games())) fs::remove_all(entry.path());
    make_game(source(), outside() / "keep.txt");
    const auto before = tree_of(source());
    GameSettings stored;
    stored.install_path = source().string();
    ASSERT_TRUE(save_game_settings_now("vizoz", stored));
    int removals = 0;
    TreeFaults faults{[&](std::string_view op, const fs::path& path) {
      if (op == "rename" && path == source()) return EXDEV;
      if (op == "remove" && ++removals == 3) {
        test::write_file(source() / "saves" / "autosave.sav", "saved as the move ended");
        test::write_file(source() / "data" / "deep" / "quick.sav", "another save");
        throw CutOff{};
      }
      return 0;
    }};
    EXPECT_THROW((void)move_game_folder(settings, repo(), "vizoz", source(), to,
                                        catalogue_bookkeeping(repo(), "vizoz"), &faults),
                 CutOff);
    ASSERT_EQ(stored_path(), to.string());
    ASSERT_EQ(recorded_moves().size(), 1u);

    test::LogCapture logs;
    if (c.restart) {
      test::AppHarness restarted;
    } else {
      settle_recorded_moves(settings, repo(),
                            [&](const std::string& uid) { return catalogue_bookkeeping(repo(), uid); });
    }
    EXPECT_EQ(logs.messages_containing("Kept 2 items that changed after the copy in " + source().string() +
                                       ": data/deep/quick.sav, saves/")
                  .size(),
              1u);
    EXPECT_EQ(tree_of(to), before);
    std::vector<std::string> left;
    for (const auto& [name, kind] : tree_of(source())) left.push_back(name);
    EXPECT_EQ(left, (std::vector<std::string>{"data", "data/deep", "data/deep/quick.sav", "saves",
                                              "saves/autosave.sav"}));
    EXPECT_EQ(test::read_file(source() / "saves" / "autosave.sav"), "saved as the move ended");
    EXPECT_EQ(stored_path(), to.string());
    EXPECT_TRUE(recorded_moves().empty());

    // The page's retry, then the same again.
    std::optional<test::AppHarness> later;
    if (c.restart) later.emplace();
    test::AppHarness& page = c.restart ? *later : harness;
    const std::string retry = move_args("vizoz", c.first_paths ? source() : to, to);
    EXPECT_EQ(page.call("move_game", retry).json,
              nlohmann::json({{"itemsKept", 2},
                              {"keptExamples", {"data/deep/quick.sav", "saves/"}},
                              {"keptIn", source().string()}})
                  .dump());
    EXPECT_EQ(page.call("move_game", retry).json,
              c.first_paths ? refusal_json("MOVE_DESTINATION_EXISTS", "IO error: Destination already exists") : "null");
    EXPECT_EQ(tree_of(to), before);
    EXPECT_EQ(stored_path(), to.string());
  }
}

// A move cut off once its copy was in place, settled at the next start, where a file of one side
// holds other bytes than the other's with the same size and time (read between two writes in one
// tick of the file systems' clock as the copy was made): it goes from neither side. Finishing the
// move keeps it at the source; removing the copy of a game played since keeps it at the
// destination. A file changed near the copy or since is told by the copy's start the record keeps,
// however long ago that was, whatever its modification time says: a save last written an hour
// before and rewritten in place with its times set back after the copy is kept. A record from
// before the moves kept when their copy began tells no file's change from the copy's: every file
// is compared by its bytes, however long after the copy the settling comes.
TEST_F(MoveGame, SettlingRemovesAFileWrittenNearTheCopyOnlyWhenItsBytesAreTheOtherSides) {
  const fs::path to = games() / "Moved";
  const settings::Settings settings = settings::load_settings_or_default();
  const std::string slot = "saves/slot.sav";
  const auto an_hour_old_on_both_sides = [&] {
    const struct timespec then = an_hour_ago();
    set_mtime(source() / slot, then);
    set_mtime(to / slot, then);
  };
  const struct {
    const char* name;
    std::function<void()> after_cut;
    fs::path keeper;       // the side that keeps the file
    std::string kept_why;  // as the log says it
    std::string stored;    // the game's stored path once settled
    bool source_whole;     // the source stays as it is (its copy goes instead)
    bool settled_later;    // an hour after the copy, by the settling's clock
  } cases[] = {
      {"finishing the move, copied an hour ago",
       [&] {
         const struct timespec then = an_hour_ago();
         set_mtime(source() / slot, then);
         set_mtime(to / slot, then);
         auto record = recorded_moves().at("vizoz");
         record.copy_started = then.tv_sec;
         ASSERT_TRUE(record_game_move("vizoz", record));
         rewrite_in_one_tick(source() / slot, "slot 2 of 2");
       },
       source(), "that changed after the copy", to.string(), false, false},
      {"finishing the move, the save last written an hour before and rewritten in place with its times set back "
       "after the copy",
       [&] {
         an_hour_old_on_both_sides();
         rewrite_keeping_times(source() / slot, "slot 2 of 2");
       },
       source(), "that changed after the copy", to.string(), false, false},
      {"finishing the move of a record without the copy's start, settled long after the same rewrite",
       [&] {
         an_hour_old_on_both_sides();
         auto record = recorded_moves().at("vizoz");
         record.copy_started.reset();
         ASSERT_TRUE(record_game_move("vizoz", record));
         rewrite_keeping_times(source() / slot, "slot 2 of 2");
       },
       source(), "that changed after the copy", to.string(), false, true},
      {"removing the copy, the game played since",
       [&] {
         test::write_file(source() / "saves" / "new.sav", "played since");
         rewrite_in_one_tick(to / slot, "slot 2 of 2");
       },
       to, "the launcher did not place or copy", source().string(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(games())) fs::remove_all(entry.path());
    make_game(source(), outside() / "keep.txt");
    test::write_file(source() / slot, "slot 1 of 2");
    std::string stored = source().string();
    const TreeFaults cross = fail_nth("none", 0, 0, source());
    try {
      (void)move_noting(
          settings, repo(), source(), to, stored, [] { throw CutOff{}; }, &cross);
      FAIL() << "the move was not cut off";
    } catch (const CutOff&) {
    }
    c.after_cut();
    const auto source_before = tree_of(source());
    const MoveBookkeeping books = books_in(stored);
    test::LogCapture logs;
    const TreeFaults later{{}, an_hour_ahead};
    settle_recorded_moves(
        settings, repo(), [&](const std::string&) { return books; }, std::nullopt, c.settled_later ? &later : nullptr);
    EXPECT_EQ(stored, c.stored);
    EXPECT_TRUE(recorded_moves().empty());
    EXPECT_EQ(bytes_of(c.keeper / slot), "slot 2 of 2");
    EXPECT_EQ(
        logs.messages_containing(fmt::format("Kept 1 item {} in {}: {}", c.kept_why, c.keeper.string(), slot)).size(),
        1u);
    std::vector<std::string> left;
    for (const auto& [name, kind] : tree_of(c.keeper)) left.push_back(name);
    EXPECT_EQ(left, (std::vector<std::string>{"saves", slot}));
    if (c.source_whole) {
      EXPECT_EQ(tree_of(source()), source_before);
    } else {
      EXPECT_EQ(bytes_of(to / slot), "slot 1 of 2");
    }
  }
}

// The identity of a folder as a move's record keeps it.
RecordedId id_of(const fs::path& folder) {
  struct stat st {};
  EXPECT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
  return RecordedId{st.st_dev, st.st_ino};
}

// A record of a move, as a launcher cut off right after writing it leaves it, settled at the next
// start: only what the record proves the move made goes (the copy begun under the name the record
// gave it); the player's folders it names, a folder made at the destination since, and anything
// a record from before the moves kept their folders' identities names, stay as they are.
TEST_F(MoveGame, SettlingRemovesOnlyWhatTheRecordProvesTheMoveMade) {
  const fs::path photos = games() / "Photos";
  const fs::path backup = games() / "PhotosBackup";
  const fs::path copy_of_game = games() / "VizozBackup";
  const fs::path to = games() / "Moved";
  const std::string staging_name = ".Moved.0123456789abcdef.kestro-move";
  // Two identical folders of the player's: the copy keeps the files' times, as copies often do.
  const auto make_photos_and_their_copy = [&] {
    for (const auto& folder : {photos, backup}) {
      fs::create_directories(folder / "2026");
      test::write_file(folder / "2026" / "beach.jpg", "the player's photo");
    }
    fs::last_write_time(backup / "2026" / "beach.jpg", fs::last_write_time(photos / "2026" / "beach.jpg"));
  };
  const struct {
    const char* name;
    std::function<RecordedMove()> plant;  // makes the state, answers the record the cut left
  } cases[] = {
      {"a stale record between two identical folders of the player's",
       [&] {
         make_photos_and_their_copy();
         return RecordedMove{photos, backup, photos, backup};
       }},
      {"the player's own copy of the game at the destination, the game played since",
       [&] {
         make_game(copy_of_game, outside() / "keep.txt");
         test::write_file(copy_of_game / "notes.txt", "only in the player's copy");
         test::write_file(source() / "saves" / "slot1.sav", "played since");
         return RecordedMove{source(), copy_of_game, source(), copy_of_game};
       }},
      {"the same, recorded with the game folder's identity",
       [&] {
         make_game(copy_of_game, outside() / "keep.txt");
         test::write_file(copy_of_game / "notes.txt", "only in the player's copy");
         return RecordedMove{source(), copy_of_game, source(), copy_of_game, id_of(source()), staging_name};
       }},
      {"a folder the player made at the destination after the record was written",
       [&] {
         RecordedMove record{source(), to, source(), to, id_of(source()), staging_name};
         fs::create_directories(to);
         test::write_file(to / "notes.txt", "the player's");
         return record;
       }},
      {"a record holding the identities of the player's folders, naming the game's stored path",
       [&] {
         make_photos_and_their_copy();
         return RecordedMove{source(), backup, photos, backup, id_of(photos), staging_name, id_of(backup)};
       }},
      {"a record holding the identity of another game's folder as its copy's, the game played since",
       [&] {
         const fs::path tide = games() / "Tide";
         make_game(tide, outside() / "keep.txt");
         test::write_file(tide / ".version.json",
                          R"({"version":"1","installedAt":1,"platform":"windows","gameUid":"tide"})");
         test::write_file(source() / "saves" / "slot1.sav", "played since");
         return RecordedMove{source(), tide, source(), tide, id_of(source()), staging_name, id_of(tide)};
       }},
      {"a record naming another game's folder as the source, with a copy of it at the destination made there "
       "with the identity the record gives",
       [&] {
         const fs::path tide = games() / "Tide";
         make_game(tide, outside() / "keep.txt");
         test::write_file(tide / ".version.json",
                          R"({"version":"1","installedAt":1,"platform":"windows","gameUid":"tide"})");
         test_install::copy_as_player(tide, to);
         return RecordedMove{tide, to, tide, to, id_of(tide), staging_name, id_of(to)};
       }},
      {"the same with another game's unfinished download, which has no records yet",
       [&] {
         const fs::path ember = games() / "Ember";
         fs::create_directories(ember / "data");
         test::write_file(ember / "data" / "part.dat", "an unfinished download of ember");
         test_install::copy_as_player(ember, to);
         return RecordedMove{ember, to, ember, to, id_of(ember), staging_name, id_of(to)};
       }},
      {"a folder at the staging name the record gives, once its identity was recorded, that is another",
       [&] {
         fs::create_directories(games() / staging_name);
         test::write_file(games() / staging_name / "notes.txt", "the player's");
         return RecordedMove{source(), to, source(), to, id_of(source()), staging_name, RecordedId{1, 1}};
       }},
      {"a record without its copy's identity naming a folder at the staging name that holds a file of the player's",
       [&] {
         fs::create_directories(games() / staging_name / "photos");
         test::write_file(games() / staging_name / "photos" / "beach.jpg", "the player's photo");
         return RecordedMove{source(), to, source(), to, id_of(source()), staging_name};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(games())) fs::remove_all(entry.path());
    make_game(source(), outside() / "keep.txt");
    std::string stored = source().string();
    ASSERT_TRUE(record_game_move("vizoz", c.plant()));
    const auto before = tree_of(games());
    const MoveBookkeeping books = books_in(stored);
    test::LogCapture logs;
    settle_recorded_moves(settings::load_settings_or_default(), repo(), [&](const std::string&) { return books; });
    EXPECT_EQ(tree_of(games()), before);
    EXPECT_EQ(stored, source().string());
    EXPECT_TRUE(recorded_moves().empty());
    EXPECT_FALSE(logs.messages_containing("left in place").empty());
  }

  // The copy begun under the name the record gave it, with the identity it recorded, is the move's:
  // it goes, and the game stays; so does the empty folder a move made there before it recorded the
  // folder's identity.
  for (const bool identified : {true, false}) {
    SCOPED_TRACE(identified ? "the copy begun" : "the folder made, its identity not recorded yet");
    for (const auto& entry : fs::directory_iterator(games())) fs::remove_all(entry.path());
    make_game(source(), outside() / "keep.txt");
    const auto game_before = tree_of(source());
    fs::create_directories(games() / staging_name);
    RecordedMove record{source(), to, source(), to, id_of(source()), staging_name};
    if (identified) {
      fs::create_directories(games() / staging_name / "data");
      test::write_file(games() / staging_name / "data" / "a.dat", "half");
      record.staging_id = id_of(games() / staging_name);
    }
    ASSERT_TRUE(record_game_move("vizoz", record));
    test::LogCapture logs;
    settle_recorded_moves(settings::load_settings_or_default(), repo(),
                          [&](const std::string& uid) { return catalogue_bookkeeping(repo(), uid); });
    EXPECT_FALSE(fs::exists(games() / staging_name));
    EXPECT_EQ(tree_of(source()), game_before);
    EXPECT_TRUE(recorded_moves().empty());
    EXPECT_EQ(logs.messages_containing("Removing unfinished move at " + (games() / staging_name).string()).size(), 1u);
  }
}

// A record is no proof that a folder is a game's: a move record whose identities match a folder of
// the player's (written by hand, or left from an earlier run and met by a folder that took its
// numbers), or a version record edited to name another game, never costs the player a file or a
// game its folder. Settling points the game only at a folder whose records name it, and removes
// from a copy only what its hash file lists or the game's folder holds alike; an uninstall
// removes only the folder of the game whose stored path names it.
TEST_F(MoveGame, ARecordAloneNeverHandsAFolderToAGame) {
  const fs::path copy = games() / "VizozBackup";
  const fs::path photos = games() / "Photos";
  const fs::path tide_folder = games() / "Tide";
  const std::string staging_name = ".VizozBackup.0123456789abcdef.kestro-move";
  const auto game = [](std::string uid, std::string name, const fs::path& folder) {
    Game g;
    g.uid = std::move(uid);
    g.name = std::move(name);
    g.settings.install_path = folder.string();
    return g;
  };
  const auto settle = [&] {
    settle_recorded_moves(settings::load_settings_or_default(), repo(),
                          [&](const std::string& uid) { return catalogue_bookkeeping(repo(), uid); });
    return std::string();
  };
  const struct {
    const char* name;
    std::function<void()> plant;
    std::function<std::string()> act;  // answers the command's answer, if any
    std::string answer;
    std::vector<fs::path> whole;  // folders left as they were
    std::vector<fs::path> kept;   // files of the player's left as they were
  } cases[] = {
      {"a move record holding the identity of the player's copy of the game (with their notes) as the move's "
       "copy, the game played since",
       [&] {
         test_install::copy_as_player(source(), copy);
         test::write_file(copy / "notes.txt", "the player's notes");
         test::write_file(source() / "saves" / "slot1.sav", "played since");
         ASSERT_TRUE(
             record_game_move("vizoz", {source(), copy, source(), copy, id_of(source()), staging_name, id_of(copy)}));
       },
       settle,
       "",
       {source()},
       {copy / "notes.txt"}},
      {"the same with a copy of the player's that lacks the game's version record, the game unchanged",
       [&] {
         test::write_file(source() / ".version.json",
                          R"({"version":"1","installedAt":1,"platform":"windows","gameUid":"vizoz"})");
         test_install::copy_as_player(source(), copy);
         fs::remove(copy / ".version.json");
         test::write_file(copy / "notes.txt", "the player's notes");
         ASSERT_TRUE(
             record_game_move("vizoz", {source(), copy, source(), copy, id_of(source()), staging_name, id_of(copy)}));
       },
       settle,
       "",
       {source(), copy},
       {}},
      {"the same with a copy of the player's without the game's hash file, the game played since",
       [&] {
         test_install::copy_as_player(source(), copy);
         fs::remove(copy / ".hashes.json");
         test::write_file(source() / "saves" / "slot1.sav", "played since");
         ASSERT_TRUE(
             record_game_move("vizoz", {source(), copy, source(), copy, id_of(source()), staging_name, id_of(copy)}));
       },
       settle,
       "",
       {source(), copy},
       {}},
      {"a move record holding the identity of the player's folder as the game folder's, the game in its folder",
       [&] {
         fs::create_directories(photos / "2026");
         test::write_file(photos / "2026" / "beach.jpg", "the player's photo");
         ASSERT_TRUE(record_game_move("vizoz", {source(), photos, source(), photos, id_of(photos)}));
       },
       settle,
       "",
       {source(), photos},
       {}},
      {"the version record of the game's folder edited to name another game, which is uninstalled from it",
       [&] {
         test_install::list_files_in_hash_file(source());
         test::write_file(source() / ".version.json",
                          R"({"version":"1","installedAt":1,"platform":"windows","gameUid":"tide"})");
         fs::create_directories(tide_folder);
       },
       [&] {
         return harness
             .call("uninstall_game_clean",
                   nlohmann::json{{"gameUid", "tide"}, {"installPath", source().string()}}.dump())
             .json;
       },
       nlohmann::json{{"code", "UNINSTALL_NOT_GAME_FOLDER"},
                      {"message", "IO error: " + source().string() + " is the folder of Vizoz"}}
           .dump(),
       {source()},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(games())) fs::remove_all(entry.path());
    make_game(source(), outside() / "keep.txt");
    repo().replace_games({game("vizoz", "Vizoz", source()), game("tide", "Tide Runner", tide_folder)});
    c.plant();
    std::map<fs::path, std::map<std::string, std::string>> whole;
    for (const auto& folder : c.whole) whole[folder] = tree_of(folder);
    std::map<fs::path, std::string> kept;
    for (const auto& file : c.kept) kept[file] = test::read_file(file);
    EXPECT_EQ(c.act(), c.answer);
    for (const auto& [folder, tree] : whole) EXPECT_EQ(tree_of(folder), tree) << folder;
    for (const auto& [file, bytes] : kept) {
      EXPECT_EQ(fs::exists(file) ? test::read_file(file) : "(gone)", bytes) << file;
    }
    EXPECT_EQ(repo().find("vizoz")->settings.install_path, source().string());
    EXPECT_TRUE(recorded_moves().empty());
  }
}

// A settling whose file work fails keeps its record, and the next start finishes it.
TEST_F(MoveGame, ASettlingThatFailsIsKeptForTheNextStart) {
  const fs::path to = games() / "Moved";
  const std::string staging_name = ".Moved.00112233445566ff.kestro-move";
  fs::create_directories(games() / staging_name / "data");
  test::write_file(games() / staging_name / "data" / "a.dat", "half");
  const RecordedMove record{source(), to, source(), to, id_of(source()), staging_name, id_of(games() / staging_name)};
  ASSERT_TRUE(record_game_move("vizoz", record));
  const auto settle = [&](const TreeFaults* faults) {
    settle_recorded_moves(
        settings::load_settings_or_default(), repo(),
        [&](const std::string& uid) { return catalogue_bookkeeping(repo(), uid); }, std::nullopt, faults);
  };
  const TreeFaults failing{[](std::string_view op, const fs::path&) { return op == "remove" ? EIO : 0; }};
  settle(&failing);
  EXPECT_EQ(recorded_moves(), (std::map<std::string, RecordedMove>{{"vizoz", record}}));
  EXPECT_TRUE(fs::exists(games() / staging_name / "data" / "a.dat"));
  settle(nullptr);
  EXPECT_TRUE(recorded_moves().empty());
  EXPECT_FALSE(fs::exists(games() / staging_name));
}

// A journal holding a record of the wrong shape beside a good one: each is read on its own, so
// the good one is settled (the copy it names goes); the bad one is left out, and the file as it
// was is kept beside.
TEST_F(MoveGame, OneUnreadableRecordLeavesTheOthersStanding) {
  const fs::path to = games() / "Moved";
  const std::string staging_name = ".Moved.ffeeddccbbaa9988.kestro-move";
  fs::create_directories(games() / staging_name);
  test::write_file(games() / staging_name / "half.dat", "half");
  const RecordedId from = id_of(source());
  const RecordedId copy = id_of(games() / staging_name);
  const nlohmann::json journal = {{"moves",
                                   {{"ember", {{"fromPath", 5}, {"toPath", "x"}, {"from", "x"}, {"to", "y"}}},
                                    {"vizoz",
                                     {{"fromPath", source()},
                                      {"toPath", to},
                                      {"from", source()},
                                      {"to", to},
                                      {"fromId", {{"dev", from.dev}, {"ino", from.ino}}},
                                      {"staging", staging_name},
                                      {"stagingId", {{"dev", copy.dev}, {"ino", copy.ino}}}}}}}};
  const fs::path journal_file = sandbox.config_dir() / kMoveJournalFileName;
  test::write_file(journal_file, journal.dump(2));
  const auto moves = recorded_moves();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves.at("vizoz").staging, staging_name);
  bool kept_aside = false;
  for (const auto& entry : fs::directory_iterator(sandbox.config_dir())) {
    const std::string name = entry.path().filename().string();
    if (name != kMoveJournalFileName && name.starts_with(kMoveJournalFileName)) {
      kept_aside = nlohmann::json::parse(test::read_file(entry.path())) == journal;
    }
  }
  EXPECT_TRUE(kept_aside);

  settle_recorded_moves(settings::load_settings_or_default(), repo(),
                        [&](const std::string& uid) { return catalogue_bookkeeping(repo(), uid); });
  EXPECT_FALSE(fs::exists(games() / staging_name));
  EXPECT_TRUE(recorded_moves().empty());
}

// A launcher killed while it copies a game to another file system: the source is whole, the
// destination does not exist, the next start removes the copy begun, and the next move succeeds.
TEST_F(MoveGame, KilledMidCopyTheSourceStaysWhole) {
  if (other_volume().empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path from = other_volume() / "Big";
  fs::create_directories(from / "data");
  const std::string block(32 * 1024, 'z');
  for (int i = 0; i < 1000; ++i) test::write_file(from / "data" / ("f" + std::to_string(i)), block);
  make_game(from / "game", outside() / "keep.txt");
  test::write_file(from / ".hashes.json", "{}");
  const auto before = tree_of(from);
  const fs::path to = games() / "Big";

  const std::string invoke = test::invoke_path();
  const std::string args = move_args("big", from, to);
  char* argv[] = {const_cast<char*>(invoke.c_str()), const_cast<char*>("move_game"), const_cast<char*>(args.c_str()),
                  nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, invoke.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Cut it off once the copy has started.
  // Looked at often, so that it is cut off early in the copy.
  (void)test::eventually(
      [&] {
        const auto found = stagings_in(games());
        return found.size() == 1 && fs::exists(found.front() / "data");
      },
      test::kProcessWait, [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
  int status = 0;
  const bool finished = ::waitpid(pid, &status, WNOHANG) == pid;
  if (!finished) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (finished || fs::exists(to)) GTEST_SKIP() << "the copy ended before it could be cut off";
  EXPECT_EQ(tree_of(from), before);
  EXPECT_FALSE(fs::exists(to));
  EXPECT_EQ(recorded_moves().size(), 1u);
  // The next start rolls the move back: the copy begun goes, and its record.
  { test::AppHarness restarted; }
  EXPECT_TRUE(stagings_in(games()).empty());
  EXPECT_TRUE(recorded_moves().empty());
  EXPECT_EQ(tree_of(from), before);

  auto a = harness.call("move_game", move_args("big", from, to));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(tree_of(to), before);
  EXPECT_TRUE(stagings_in(games()).empty());
  EXPECT_FALSE(fs::exists(from));
}

}  // namespace
}  // namespace kestro::catalog
