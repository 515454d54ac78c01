#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/util/folder_walk.hpp"
#include "support/deep_tree.hpp"
#include "support/sandbox.hpp"

namespace kestro::util {
namespace {

namespace fs = std::filesystem;

TEST(FolderWalk, RemovesATreeOfAnyDepthWithAFewOpenFolders) {
  test::Sandbox sandbox;
  const fs::path top = sandbox.root() / "deep";
  test::make_deep_chain(top, test::kDeepChain);
  test::write_file(top / "beside.txt", "x");
  {
    test::FewFreeFiles few(test::kFewFiles);
    auto removed = remove_tree(top);
    ASSERT_TRUE(removed) << removed.error().text();
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
}

// The walk comes back to a level it closed through "..": a tree moved meanwhile is not followed
// to wherever it went.
TEST(FolderWalk, ALevelMovedWhileTheWalkIsBelowItIsNotWalkedAgain) {
  test::Sandbox sandbox;
  const fs::path top = sandbox.root() / "deep";
  const std::size_t depth = FolderStack::kLevelsKeptOpen * 3;
  test::make_deep_chain(top, depth);
  FolderStack stack;
  ASSERT_TRUE(stack.push(UniqueFd(::open(top.c_str(), kWalkFolderFlags))));
  while (const std::string* next = stack.next()) {
    if (*next != "d") continue;
    ASSERT_TRUE(stack.enter("d"));
  }
  ASSERT_EQ(stack.depth(), depth + 1);
  EXPECT_EQ(stack.relative().size(), depth * 2 - 1);
  EXPECT_EQ(stack.shown(top, "leaf.txt").filename(), "leaf.txt");
  // The second level (closed long ago) taken out of the chain.
  fs::rename(top / "d" / "d", sandbox.root() / "moved");
  std::vector<int> errors;
  while (!stack.empty()) {
    auto up = stack.pop();
    if (!up) {
      errors.push_back(up.error().os_code());
      EXPECT_EQ(up.error().text(), "A folder was moved while it was walked");
      break;
    }
  }
  EXPECT_EQ(errors, std::vector<int>{ESTALE});
  // The pops up to the moved folder went on below it.
  EXPECT_EQ(stack.depth(), 3u);
}

}  // namespace
}  // namespace kestro::util
