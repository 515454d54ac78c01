#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "core/util/folder_fd.hpp"
#include "support/sandbox.hpp"

// Another writer's step, taken at an exact point of open_folder_beneath: the calls below stand in
// for the C library's within this test program, and run a planted step once just before the call
// it was planted on, then make the call itself.
namespace {

enum class Before { Nothing, Look, Removal };
std::atomic<Before> planted_before{Before::Nothing};
// The link that the other writer replaces by a folder.
std::string replaced_link;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void take_planted_step(Before at) {
  Before expected = at;
  if (!planted_before.compare_exchange_strong(expected, Before::Nothing)) return;
  ::unlink(replaced_link.c_str());
  ::mkdir(replaced_link.c_str(), 0755);
}

template <typename F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

}  // namespace

extern "C" int fstatat(int dir, const char* name, struct stat* st, int flags) {
  static const auto real = next_definition<int (*)(int, const char*, struct stat*, int)>("fstatat");
  take_planted_step(Before::Look);
  return real(dir, name, st, flags);
}

extern "C" int unlinkat(int dir, const char* name, int flags) {
  static const auto real = next_definition<int (*)(int, const char*, int)>("unlinkat");
  take_planted_step(Before::Removal);
  return real(dir, name, flags);
}

namespace kestro::util {
namespace {

namespace fs = std::filesystem;

// Files placed into one folder at once each open it: a link standing there is removed by one of
// them and the folder made, and the others, seeing the link go and the folder come between their
// own steps, open that folder; nothing is written through the link, and none of them fails.
void open_with_the_link_replaced(Before step) {
  test::Sandbox sandbox;
  const fs::path game = sandbox.root() / "game";
  const fs::path outside = sandbox.root() / "outside";
  fs::create_directories(game);
  fs::create_directories(outside);
  test::write_file(outside / "readme.txt", "the player's");
  fs::create_directory_symlink(outside, game / "data");
  replaced_link = (game / "data").native();

  UniqueFd install(::open(game.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(install);
  planted_before = step;
  auto opened = open_folder_beneath(install.get(), "data", true);
  ASSERT_EQ(planted_before.load(), Before::Nothing) << "the other writer's step was not taken";
  ASSERT_TRUE(opened) << std::error_code(opened.error(), std::generic_category()).message();

  struct stat held {};
  struct stat at_name {};
  ASSERT_EQ(::fstat(opened->get(), &held), 0);
  ASSERT_EQ(::lstat((game / "data").c_str(), &at_name), 0);
  EXPECT_TRUE(S_ISDIR(at_name.st_mode));
  EXPECT_EQ(held.st_ino, at_name.st_ino);
  EXPECT_EQ(test::read_file(outside / "readme.txt"), "the player's");
}

TEST(FolderFd, ALinkReplacedByAFolderBetweenTheStepsOfAnOpenIsTakenAsThatFolder) {
  for (const Before step : {Before::Look, Before::Removal}) {
    SCOPED_TRACE(step == Before::Look ? "replaced before the look at the name" : "replaced before its removal");
    open_with_the_link_replaced(step);
  }
}

// A file where a folder belongs is no folder to write into, however often it is looked at.
TEST(FolderFd, AFileWhereAFolderBelongsIsRefused) {
  test::Sandbox sandbox;
  const fs::path game = sandbox.root() / "game";
  fs::create_directories(game);
  test::write_file(game / "data", "a file");
  UniqueFd install(::open(game.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto opened = open_folder_beneath(install.get(), "data/maps", true);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), ENOTDIR);
  EXPECT_EQ(test::read_file(game / "data"), "a file");
}

}  // namespace
}  // namespace kestro::util
