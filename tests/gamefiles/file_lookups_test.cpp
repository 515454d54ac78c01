#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/gamefiles/file_lookups.hpp"
#include "support/sandbox.hpp"

namespace kestro::gamefiles::file_lookups_test {

namespace fs = std::filesystem;

// An install folder whose listing meets, spread over many runs of look-ups, everything a walk can
// meet: folders coming back after others, a folder missing in the middle, a file standing where a
// folder belongs and a folder where a file belongs, a linked folder, a link loop, a name ending
// in a slash and a path listed twice.
struct Tree {
  explicit Tree(const fs::path& root) : dir(root / "game") {
    for (int folder = 0; folder < 12; ++folder) {
      for (int i = 0; i < 60; ++i) {
        const std::string path = "f" + std::to_string(folder) + "/" + std::to_string(i);
        if (folder != 5) {
          fs::create_directories((dir / path).parent_path());
          test::write_file(dir / path, std::string(static_cast<std::size_t>(i), 'x'));
        }
        paths.push_back(path);
        // Every seventh path a folder listed before comes back.
        if (i % 7 == 0 && folder > 0) paths.push_back("f0/" + std::to_string(i));
      }
    }
    test::write_file(dir / "top", "t");
    fs::create_directories(dir / "f3/folder");
    fs::create_directory_symlink("f1", dir / "linked");
    fs::create_symlink("loop", dir / "loop");
    for (const char* odd : {"top/x", "f3/folder", "linked/7", "loop", "f2/", "f1/3", "", "nowhere/deep/x"}) {
      paths.insert(paths.begin() + static_cast<std::ptrdiff_t>(paths.size() / 2), odd);
    }
  }
  fs::path dir;
  std::vector<std::string> paths;
};

FileLook alone(const fs::path& dir, const std::string& path) {
  FolderCursor cursor(dir);
  return cursor.look(path);
}

void expect_same(const FileLook& got, const FileLook& want, const std::string& path) {
  EXPECT_EQ(got.error, want.error) << path;
  EXPECT_EQ(got.regular, want.regular) << path;
  EXPECT_EQ(got.size, want.size) << path;
}

TEST(FileLookups, ACursorFindsWhatThePathLeadsTo) {
  test::Sandbox sandbox;
  const Tree tree(sandbox.root());
  struct Case {
    const char* path;
    int error;
    bool regular;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"f1/7", 0, true, 7},       {"linked/7", 0, true, 7},     {"f3/folder", 0, false, 0},
      {"f5/1", ENOENT, false, 0}, {"top/x", ENOTDIR, false, 0}, {"nowhere/deep/x", ENOENT, false, 0},
      {"f2/", ENOENT, false, 0},  {"loop", ELOOP, false, 0},    {"top", 0, true, 1},
  };
  FolderCursor cursor(tree.dir);
  for (const Case& c : cases) {
    const FileLook got = cursor.look(c.path);
    EXPECT_EQ(got.error, c.error) << c.path;
    EXPECT_EQ(got.regular, c.regular) << c.path;
    if (c.regular) {
      EXPECT_EQ(got.size, c.size) << c.path;
    }
  }
}

// However many threads help, each answer is what one cursor walking the list alone finds, in the
// listing's order: when the list is given whole, when it grows while the threads look up what is
// there, and when a cancel stops the helpers before they start.
TEST(FileLookups, ThreadsAnswerAsOneWalkerWould) {
  test::Sandbox sandbox;
  const Tree tree(sandbox.root());
  ASSERT_GT(tree.paths.size(), 5 * ParallelLookups::kRun);
  std::vector<FileLook> want;
  for (const std::string& path : tree.paths) want.push_back(alone(tree.dir, path));
  // Each path was checked against a fresh cursor above; the loop (ELOOP) must be in there.
  ASSERT_NE(std::find_if(want.begin(), want.end(), [](const FileLook& l) { return l.error == ELOOP; }), want.end());

  enum class Given { Whole, Growing, Stopped };
  for (const unsigned helpers : {0u, 1u, 3u, 8u}) {
    for (const Given given : {Given::Whole, Given::Growing, Given::Stopped}) {
      SCOPED_TRACE(testing::Message() << "helpers " << helpers << ", given " << static_cast<int>(given));
      std::atomic<bool> stop{given == Given::Stopped};
      // Room for more than the list: a list read from a text is not known ahead.
      ParallelLookups lookups(
          tree.dir, tree.paths.size() + 1000, [&](std::size_t i) { return std::string_view(tree.paths[i]); }, stop,
          helpers);
      if (given == Given::Growing) {
        for (std::size_t n = 0; n < tree.paths.size(); n += 97) lookups.publish(n);
      }
      lookups.finish(tree.paths.size());
      for (std::size_t i = 0; i < tree.paths.size(); ++i) expect_same(lookups.at(i), want[i], tree.paths[i]);
    }
  }
}

// A caller that stops taking answers part-way (an error or a cancel in the verifier) ends the
// lookups without waiting for the rest of the list.
TEST(FileLookups, LeavingEarlyIsSafe) {
  test::Sandbox sandbox;
  const Tree tree(sandbox.root());
  std::atomic<bool> stop{false};
  for (const std::size_t taken : {std::size_t{0}, std::size_t{1}, ParallelLookups::kRun + 3}) {
    ParallelLookups lookups(
        tree.dir, tree.paths.size(), [&](std::size_t i) { return std::string_view(tree.paths[i]); }, stop, 3);
    lookups.finish(tree.paths.size());
    for (std::size_t i = 0; i < taken; ++i) expect_same(lookups.at(i), alone(tree.dir, tree.paths[i]), tree.paths[i]);
  }
  ParallelLookups none(
      tree.dir, 0, [](std::size_t) { return std::string_view(); }, stop, 3);
  none.finish(0);
  // A listing abandoned part-way: the helpers waiting for the rest are let go.
  ParallelLookups abandoned(
      tree.dir, tree.paths.size(), [&](std::size_t i) { return std::string_view(tree.paths[i]); }, stop, 3);
  abandoned.publish(ParallelLookups::kRun + 1);
}

}  // namespace kestro::gamefiles::file_lookups_test
