#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
  EXPECT_EQ(memo.recall("g", sources()), game);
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
      ASSERT_EQ(memo.recall("g", sources(), *base), game) << c.name;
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

}  // namespace
}  // namespace kestro::catalog
