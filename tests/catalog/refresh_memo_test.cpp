#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog/refresh_memo.hpp"
#include "support/sandbox.hpp"

namespace kestro::catalog {
namespace {

using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;

Time changed_at(const std::filesystem::path& path) {
  const FileLook look = look_at(path);
  return Time(seconds(look.changed.tv_sec));
}

class RefreshMemoTest : public ::testing::Test {
 protected:
  RefreshMemoTest() {
    entry.name = "Game";
    test::write_file(file, "{\"displayName\":\"A\"}");
    game.uid = "g";
    game.name = "Game";
  }

  GameSources sources() const { return {entry, language, root, data_dir}; }
  // Remembers the game with the file and a missing one, looked at `age` after the file's change.
  void remember(seconds age) {
    memo.remember("g", sources(), {{file, look_at(file)}, {missing, look_at(missing)}}, game, changed_at(file) + age);
  }

  test::Sandbox sandbox;
  std::filesystem::path data_dir = sandbox.root() / "data";
  std::filesystem::path file = data_dir / "release.json";
  std::filesystem::path missing = data_dir / "icon.png";
  VazizaGame entry;
  std::string language = "fr";
  std::optional<std::filesystem::path> root = sandbox.root() / "games";
  Game game;
  RefreshMemo memo;
};

TEST_F(RefreshMemoTest, FilesChangedWithinTheSettledAgeAreNotKept) {
  // The file's time is rounded down to its second, so one second more than the age is needed.
  remember(kSettledAge);
  EXPECT_EQ(memo.size(), 0u);
  remember(kSettledAge + seconds(1));
  EXPECT_EQ(memo.size(), 1u);
  ASSERT_TRUE(memo.recall("g", sources()));
  EXPECT_EQ(*memo.recall("g", sources()), game);
  // A game kept before is forgotten when it is read again too young.
  remember(seconds(0));
  EXPECT_FALSE(memo.recall("g", sources()));
}

TEST_F(RefreshMemoTest, AnyChangeOfTheSourcesOrTheFilesIsReadAfresh) {
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases{
      {"file rewritten", [&] { test::write_file(file, "{\"displayName\":\"Longer\"}"); }},
      {"file replaced",
       [&] {
         test::write_file(data_dir / "next", "{\"displayName\":\"A\"}");
         std::filesystem::rename(data_dir / "next", file);
       }},
      {"missing file created", [&] { test::write_file(missing, "png"); }},
      {"file removed", [&] { std::filesystem::remove(file); }},
      {"index entry", [&] { entry.order = 2; }},
      {"language", [&] { language = "en"; }},
      {"install root", [&] { root.reset(); }},
      {"data folder", [&] { data_dir = sandbox.root() / "other"; }},
  };
  // Each change is seen as well when the files are looked at from a folder held open above them.
  const LookBase whole_paths;
  const LookBase from_root(sandbox.root());
  for (const LookBase* base : {&whole_paths, &from_root}) {
    for (const auto& c : cases) {
      remember(kSettledAge + seconds(1));
      ASSERT_TRUE(memo.recall("g", sources(), *base)) << c.name;
      EXPECT_EQ(*memo.recall("g", sources(), *base), game) << c.name;
      c.change();
      EXPECT_FALSE(memo.recall("g", sources(), *base)) << c.name;
      // Back to where the case began.
      entry = VazizaGame{};
      entry.name = "Game";
      language = "fr";
      root = sandbox.root() / "games";
      data_dir = sandbox.root() / "data";
      std::filesystem::remove(missing);
      test::write_file(file, "{\"displayName\":\"A\"}");
    }
  }
  EXPECT_FALSE(memo.recall("other", sources()));
}

TEST_F(RefreshMemoTest, AFolderHeldOpenLooksAtEachFileAsItsWholePathDoes) {
  test::write_file(sandbox.root() / "outside.txt", "x");
  std::filesystem::create_symlink(file, data_dir / "link");
  const std::vector<std::filesystem::path> paths{file,
                                                 missing,
                                                 data_dir / "link",
                                                 data_dir / ".." / "outside.txt",
                                                 sandbox.root() / "outside.txt",
                                                 data_dir / "nowhere" / "file",
                                                 data_dir,
                                                 "relative/name"};
  const LookBase held(data_dir);
  const LookBase gone(sandbox.root() / "gone");
  for (const auto& path : paths) {
    EXPECT_EQ(held.look_at(path), look_at(path)) << path;
    EXPECT_EQ(gone.look_at(path), look_at(path)) << path;
  }
  EXPECT_EQ(held.look_at(data_dir / "link").inode, look_at(file).inode);
  EXPECT_EQ(held.look_at(missing).error, ENOENT);
}

// The install root listed once answers for the names directly in it as their own looks would.
TEST_F(RefreshMemoTest, AListedFolderLooksAtItsNamesAsTheirWholePathsDo) {
  const std::filesystem::path games = *root;
  test::write_file(games / "Installed" / "hashes.json", "{}");
  test::write_file(games / "file", "x");
  std::filesystem::create_directory_symlink(games / "Installed", games / "Linked");
  std::filesystem::create_symlink(games / "nowhere", games / "Dangling");
  test::write_file(games / ".hidden", "x");
  LookBase listed;
  listed.list_folder(games.native() + "/");
  const std::vector<std::filesystem::path> paths{games / "Installed",
                                                 games / "Absent",
                                                 games / "file",
                                                 games / "Linked",
                                                 games / "Dangling",
                                                 games / ".hidden",
                                                 games / "Installed" / "hashes.json",
                                                 games / "file" / "below",
                                                 games / ".." / "games" / "Absent",
                                                 games};
  for (const auto& path : paths) EXPECT_EQ(listed.look_at(path), look_at(path)) << path;
  // A folder not there, or one below a file, answers as its paths do too.
  for (const auto& folder : {sandbox.root() / "gone", games / "file" / "sub"}) {
    LookBase other;
    other.list_folder(folder);
    for (const auto& path : {folder / "x", folder / "x" / "y", folder})
      EXPECT_EQ(other.look_at(path), look_at(path)) << path;
  }
}

// An install folder made or removed between two refreshes (each lists the root anew) brings the
// game back to be read, the root itself made with it too.
TEST_F(RefreshMemoTest, AnInstallFolderMadeOrRemovedIsSeenThroughTheListing) {
  const std::filesystem::path install = *root / "Game";
  const auto pass = [&](bool remember_it) {
    LookBase base;
    base.list_folder(*root);
    if (remember_it) {
      memo.remember("g", sources(), {{file, base.look_at(file)}, {install, base.look_at(install)}}, game,
                    changed_at(file) + std::chrono::hours(1));
    }
    return memo.recall("g", sources(), base) != nullptr;
  };
  ASSERT_TRUE(pass(true));
  EXPECT_TRUE(pass(false));
  std::filesystem::create_directories(install);
  EXPECT_FALSE(pass(false));
  ASSERT_TRUE(pass(true));
  std::filesystem::remove(install);
  EXPECT_FALSE(pass(false));
}

// With the folders watched, a game is taken as kept without looking at its files; every change
// between two passes is seen all the same, and so is any change once events were lost.
class WatchedRefreshMemoTest : public ::testing::Test {
 protected:
  WatchedRefreshMemoTest() {
    entry.name = "Game";
    game.uid = "g";
    memo.set_clock([] { return std::chrono::system_clock::now() + std::chrono::hours(1); });
    reset();
  }
  void reset() {
    std::filesystem::remove_all(base_dir);
    std::filesystem::remove_all(sandbox.root() / "moved");
    for (const char* uid : {"g", "h"}) test::write_file(base_dir / uid / "data" / "release.json", "{}");
    test::write_file(base_dir / "g" / "settings.json", "{}");
  }
  const std::filesystem::path& data(const std::string& uid = "g") const { return uid == "g" ? data_g : data_h; }
  GameSources sources(const std::string& uid = "g") const { return {entry, language, root, data(uid)}; }
  // Remembers a game as the refresh does: its folders watched first, then its files looked at.
  void remember(const LookBase& base, const std::string& uid = "g") {
    memo.catch_up(base);
    WatchMarks marks = memo.watch(base, {data(uid)});
    std::vector<LookedAt> files;
    for (const auto& path : {data(uid) / "release.json", data(uid) / "icon.png", base_dir / uid / "settings.json"})
      files.push_back({path, base.look_at(path)});
    memo.remember(uid, sources(uid), std::move(files), game, memo.now(), std::move(marks));
  }
  std::optional<Game> recall(const std::string& uid = "g") {
    const LookBase base(base_dir);
    memo.catch_up(base);
    if (auto kept = memo.recall(uid, sources(uid), base)) return *kept;
    return std::nullopt;
  }

  test::Sandbox sandbox;
  std::filesystem::path base_dir = sandbox.root() / "repositories";
  std::filesystem::path data_g = base_dir / "g" / "data";
  std::filesystem::path data_h = base_dir / "h" / "data";
  VazizaGame entry;
  std::string language = "fr";
  std::optional<std::filesystem::path> root;
  Game game;
  RefreshMemo memo;
};

TEST_F(WatchedRefreshMemoTest, EveryChangeBetweenTwoPassesIsSeen) {
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases{
      {"file rewritten", [&] { test::write_file(data() / "release.json", "[]"); }},
      {"missing file created", [&] { test::write_file(data() / "icon.png", "png"); }},
      {"settings removed", [&] { std::filesystem::remove(base_dir / "g" / "settings.json"); }},
      {"data folder replaced",
       [&] {
         std::filesystem::rename(data(), base_dir / "g" / "old");
         test::write_file(data() / "release.json", "[]");
       }},
      {"game folder replaced",
       [&] {
         std::filesystem::rename(base_dir / "g", sandbox.root() / "moved");
         test::write_file(data() / "release.json", "{}");
         test::write_file(base_dir / "g" / "settings.json", "{}");
       }},
      {"whole folder replaced",
       [&] {
         std::filesystem::rename(base_dir, sandbox.root() / "moved");
         reset();
       }},
  };
  for (const auto& c : cases) {
    reset();
    remember(LookBase(base_dir));
    ASSERT_EQ(recall(), game) << c.name;
    ASSERT_EQ(recall(), game) << c.name;
    c.change();
    EXPECT_FALSE(recall()) << c.name;
  }
}

TEST_F(WatchedRefreshMemoTest, AChangeWhoseEventWasLostIsSeen) {
  const LookBase base(base_dir);
  remember(base, "g");
  remember(base, "h");
  ASSERT_EQ(recall("g"), game);
  // Another game's folder fills the kernel's queue; the change after it has no event.
  std::size_t limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  const std::filesystem::path turns[] = {data("h") / "release.json", data("h") / "other"};
  test::write_file(turns[1], "x");
  for (std::size_t i = 0; i <= limit; ++i) ASSERT_EQ(::utimensat(AT_FDCWD, turns[i % 2].c_str(), nullptr, 0), 0);
  test::write_file(data("g") / "release.json", "[]");
  EXPECT_FALSE(recall("g"));
}

}  // namespace
}  // namespace kestro::catalog
