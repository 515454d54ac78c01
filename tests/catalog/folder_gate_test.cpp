#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <barrier>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "catalog/install_fixture.hpp"
#include "core/catalog/folder_gate.hpp"
#include "core/catalog/game.hpp"
#include "core/settings/settings_store.hpp"

namespace kestro::catalog::folder_gate_test {
namespace {

using test_install::InstallFixture;
namespace fs = std::filesystem;

class FolderGateTest : public InstallFixture {
 protected:
  FolderGateTest() {
    auto game = [](std::string uid, std::string name, const fs::path& folder = {}) {
      Game g;
      g.uid = std::move(uid);
      g.name = std::move(name);
      g.settings.install_path = folder.string();
      return g;
    };
    repo().replace_games({game("ember", "Ember Tales"), game("tide", "Tide Runner")});
  }
  // The claim of `folder` for `uid`, or the refusal's code and text.
  Expected<std::unique_ptr<GameFolder>, dispatch::Rejection> claim(const std::string& uid, const fs::path& folder,
                                                                   FolderWork work) {
    return repo().folder_gate().claim(repo(), settings::load_settings_or_default(), uid, folder, folder.string(), work,
                                      {dispatch::codes::kMoveNotGameFolder});
  }
};

// A folder claimed for one game's work is held against every other game's, whatever the work, for
// as long as the claim lives: the folder itself, one inside it and one holding it; the same game
// and folders apart are free.
TEST_F(FolderGateTest, AClaimHoldsTheFolderAgainstOtherGamesUntilItEnds) {
  const fs::path held = games() / "Held";
  auto ember = claim("ember", held, FolderWork::Install);
  ASSERT_TRUE(ember) << ember.error().message;
  const struct {
    fs::path folder;
    FolderWork work;
    std::optional<std::string> code;  // none: claimed
  } cases[] = {
      {held, FolderWork::Install, "FOLDER_OF_ANOTHER_GAME"},
      {held / "Inside", FolderWork::Install, "FOLDER_INSIDE_GAME"},
      {held, FolderWork::OwnFolder, "MOVE_NOT_GAME_FOLDER"},
      {held, FolderWork::Settle, "MOVE_NOT_GAME_FOLDER"},
      {held / "Inside", FolderWork::Settle, "MOVE_NOT_GAME_FOLDER"},
      {games() / "Apart", FolderWork::Install, std::nullopt},
      {games() / "Apart", FolderWork::Settle, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string() + " for work " + std::to_string(static_cast<int>(c.work)));
    auto tide = claim("tide", c.folder, c.work);
    if (c.code) {
      ASSERT_FALSE(tide);
      EXPECT_EQ(tide.error().code, *c.code) << tide.error().message;
    } else {
      EXPECT_TRUE(tide) << tide.error().message;
    }
  }
  // A folder holding the claimed one, for the settling of a move.
  auto around = claim("tide", games(), FolderWork::Settle);
  EXPECT_FALSE(around);
  EXPECT_TRUE(claim("ember", held, FolderWork::Install)) << "the same game's other work";

  ember->reset();
  EXPECT_TRUE(claim("tide", held, FolderWork::Install));
}

// Opening a claimed folder: made when missing (from the root down), never through a link, and
// refused when its records name another game.
TEST_F(FolderGateTest, TheFolderIsOpenedOnceWithoutLinksAndMustNotBeAnotherGames) {
  const fs::path made = games() / "New" / "Ember";
  auto folder = claim("ember", made, FolderWork::Install);
  ASSERT_TRUE(folder);
  ASSERT_TRUE((*folder)->open(true));
  EXPECT_TRUE((*folder)->made());
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ((*folder)->id(), (util::FileId{st.st_dev, st.st_ino}));
  // Renamed away: the open folder is still reached, its name no longer.
  fs::rename(made, games() / "New" / "Elsewhere");
  test::write_file((*folder)->io() / "written.txt", "through the open folder");
  EXPECT_EQ(test::read_file(games() / "New" / "Elsewhere" / "written.txt"), "through the open folder");
  folder->reset();

  // A folder on the way swapped for a link after the claim.
  fs::create_directories(outside() / "Target");
  const fs::path linked = games() / "Linked";
  auto through = claim("ember", linked / "Ember", FolderWork::Install);
  ASSERT_TRUE(through);
  fs::create_directory_symlink(outside(), linked);
  const auto opened = (*through)->open(true);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error() == ELOOP || opened.error() == ENOTDIR) << opened.error();
  EXPECT_FALSE(fs::exists(outside() / "Ember"));
  through->reset();

  // Its records naming another game (written after the claim).
  const fs::path tides = games() / "Tides";
  auto tide_folder = claim("ember", tides, FolderWork::Install);
  ASSERT_TRUE(tide_folder);
  test::write_file(tides / ".version.json", R"({"version":"1","installedAt":1,"platform":"windows","gameUid":"tide"})");
  const auto refused = (*tide_folder)->open(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EEXIST);
  EXPECT_EQ((*tide_folder)->other_game(), "tide");
}

// Two games claiming one new folder at the same instant, round after round (two downloads, or a
// download and a move, started together): one gets it and the other is refused, never both.
TEST_F(FolderGateTest, TwoGamesClaimingOneFolderAtOnceNeverBothGetIt) {
  constexpr int kRounds = 3000;
  const settings::Settings settings = settings::load_settings_or_default();
  const std::array<std::string, 2> uids{"ember", "tide"};
  std::array<std::unique_ptr<GameFolder>, 2> claimed;
  fs::path folder;
  std::barrier<> start(3);
  std::barrier<> done(3);
  std::array<std::thread, 2> claimers;
  for (std::size_t i = 0; i < claimers.size(); ++i) {
    claimers[i] = std::thread([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        start.arrive_and_wait();
        auto got = repo().folder_gate().claim(repo(), settings, uids[i], folder, folder.string(), FolderWork::Install,
                                              {dispatch::codes::kMoveNotGameFolder});
        if (got) claimed[i] = std::move(*got);
        done.arrive_and_wait();
      }
    });
  }
  int both = 0;
  int neither = 0;
  for (int round = 0; round < kRounds; ++round) {
    folder = games() / ("Race" + std::to_string(round));
    start.arrive_and_wait();
    done.arrive_and_wait();
    const int got = static_cast<int>(claimed[0] != nullptr) + static_cast<int>(claimed[1] != nullptr);
    both += got == 2;
    neither += got == 0;
    claimed = {};
  }
  for (auto& claimer : claimers) claimer.join();
  EXPECT_EQ(both, 0) << "rounds where both games got the folder, of " << kRounds;
  EXPECT_EQ(neither, 0) << "rounds where neither did, of " << kRounds;
}

// Two games whose stored paths both name one folder with no records in it (as two downloads
// started together could once leave it) are neither locked out of it by the other's stored path.
TEST_F(FolderGateTest, AFolderTwoGamesStoredLocksNeitherOut) {
  const fs::path shared = games() / "Shared";
  fs::create_directories(shared);
  auto listed = repo().games();
  for (auto& g : listed) g.settings.install_path = shared.string();
  repo().replace_games(listed);
  for (const char* uid : {"ember", "tide"}) {
    SCOPED_TRACE(uid);
    EXPECT_TRUE(claim(uid, shared, FolderWork::OwnFolder));
  }
  // A third folder stored by one game only is that game's.
  listed[1].settings.install_path = (games() / "TideOnly").string();
  fs::create_directories(games() / "TideOnly");
  repo().replace_games(listed);
  auto refused = claim("ember", games() / "TideOnly", FolderWork::Install);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, (games() / "TideOnly").string() + " is already the folder of Tide Runner");
}

}  // namespace
}  // namespace kestro::catalog::folder_gate_test
