/*
 * Checks how FolderWatch counts changes along a chain of folders, each watched by name inside the
 * one before. The fixture builds the tree in a sandbox and keeps the id of each watch. Tests
 * change the tree, call catch_up to take in the pending events, and only then read the counts.
 * Others cover names and ids that give no watch, and events lost to a full queue.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/folder_watch.hpp"
#include "support/sandbox.hpp"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the file is written before the
// caller goes on.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class FolderWatchTest : public ::testing::Test {
 protected:
  FolderWatchTest() {
    fs::create_directories(sandbox.root() / "base" / "game" / "data");
    write(sandbox.root() / "base" / "game" / "data" / "file", "a");
    base = *watch.watch((sandbox.root() / "base").native());
    game = *watch.watch_in(base, "game");
    data = *watch.watch_in(game, "data");
  }
  fs::path at(const std::string& rest) const { return sandbox.root() / "base" / rest; }

  // Declared before the watch, so the sandbox is built first and outlives it.
  test::Sandbox sandbox;
  FolderWatch watch;
  int base = -1;
  int game = -1;
  int data = -1;
};

TEST_F(FolderWatchTest, EveryChangeBelowAFolderIsCountedForItOrEndsItsWatch) {
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases{
      {"file written", [&] { write(at("game/data/file"), "b"); }},
      {"file created", [&] { write(at("game/data/new"), "n"); }},
      {"file removed", [&] { fs::remove(at("game/data/file")); }},
      {"file replaced by a rename",
       [&] {
         write(at("game/data/next"), "c");
         fs::rename(at("game/data/next"), at("game/data/file"));
       }},
      {"file's mode changed", [&] { fs::permissions(at("game/data/file"), fs::perms::owner_read); }},
      {"file's times set", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, at("game/data/file").c_str(), nullptr, 0), 0); }},
      {"folder renamed in its parent",
       [&] {
         // The path exists again afterwards but names a new folder, so looking only at the path
         // would miss the swap.
         fs::rename(at("game/data"), at("game/old"));
         fs::create_directories(at("game/data"));
       }},
      {"folder's parent renamed in the base",
       [&] {
         fs::rename(at("game"), at("moved"));
         fs::create_directories(at("game/data"));
       }},
      {"folder removed", [&] { fs::remove_all(at("game")); }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh tree, whatever the one before renamed or removed.
    fs::remove_all(at("game"));
    fs::remove_all(at("moved"));
    fs::create_directories(at("game/data"));
    write(at("game/data/file"), "a");
    watch.catch_up();
    // The rebuilt folders are new ones, so the earlier ids no longer stand for them. The parent
    // comes first, since its id is needed to watch the child.
    game = *watch.watch_in(base, "game");
    data = *watch.watch_in(game, "data");
    // A change below the game's folder shows in the count of one of the folders on the way.
    const auto counts = [&] { return std::pair(watch.changes(game), watch.changes(data)); };
    const auto before = counts();
    ASSERT_TRUE(before.first && before.second) << c.name;
    watch.catch_up();
    // Shows that no late event of the rebuild is left to be mistaken for the change under test.
    ASSERT_EQ(counts(), before) << c.name << ": nothing changed yet";
    c.change();
    watch.catch_up();
    EXPECT_NE(counts(), before) << c.name;
  }
  EXPECT_EQ(watch.losses(), 0u);
}

TEST_F(FolderWatchTest, WhatCannotBeWatchedAnswersNone) {
  fs::create_directory_symlink(at("game"), at("link"));
  EXPECT_FALSE(watch.watch_in(base, "link"));  // links are not followed
  EXPECT_FALSE(watch.watch_in(game, "missing"));
  EXPECT_FALSE(watch.watch_in(data, "file"));  // no folder
  // A name must be a single entry of the folder: the parent and a two-step path are refused
  // although both exist.
  EXPECT_FALSE(watch.watch_in(base, ".."));
  EXPECT_FALSE(watch.watch_in(base, "game/data"));
  EXPECT_FALSE(watch.watch_in(12345, "game"));
  EXPECT_FALSE(watch.changes(12345));
}

TEST(FolderWatchFileSystems, OnlyFileSystemsChangedThroughThisKernelAreTrusted) {
  // The kernel makes up what /proc holds as it is read, so its contents change without any event.
  const int proc = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(proc, 0);
  EXPECT_FALSE(FolderWatch::sees_every_change(proc));
  ::close(proc);
  EXPECT_FALSE(FolderWatch::sees_every_change(-1));
}

// The kernel keeps a bounded queue of events: one overflowed loses events, and says so.
TEST_F(FolderWatchTest, EventsLostToAFullQueueAreCountedAsLosses) {
  // Stays in force if the kernel's limit cannot be opened, as a failed stream leaves the value
  // alone.
  std::size_t limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  // Events that repeat the one before are merged: two files take turns.
  write(at("game/data/other"), "b");
  // Runs one time more than the limit, 16,385 for 16,384, and catch_up is called only after the
  // loop.
  for (std::size_t i = 0; i <= limit; ++i) {
    ASSERT_EQ(::utimensat(AT_FDCWD, at(i % 2 == 0 ? "game/data/file" : "game/data/other").c_str(), nullptr, 0), 0);
  }
  watch.catch_up();
  EXPECT_GE(watch.losses(), 1u);
}

}  // namespace
}  // namespace kestro::platform
