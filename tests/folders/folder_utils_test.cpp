/*
 * Checks folder sizes and volume figures against real trees, links and mounts. The size tests
 * build a tree in a sandbox and call either the plain count, which fails on a path it cannot read
 * as a folder, or the variant that first holds the path to the install roots and answers zero for
 * a missing one. The disk tests compare the answer with statvfs called directly.
 */
#include "core/folders/folder_utils.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "support/deep_tree.hpp"
#include "support/expected_of.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"

namespace kestro::folders {
namespace {

namespace fs = std::filesystem;

// The location list and install_path name the same root, so the settings allow one root besides
// whatever the defaults hold elsewhere.
settings::Settings rooted_at(const fs::path& root) {
  settings::Settings s = settings::settings_default();
  s.install_locations = {settings::InstallLocation{"default", "Default", root, true}};
  s.install_path = root;
  return s;
}

void write(const fs::path& path, std::size_t bytes) { test::write_file(path, std::string(bytes, 'x')); }

TEST(FolderSize, CountsFilesFoldersAndLinksOfATree) {
  test::Sandbox sb;
  const fs::path root = sb.root() / "games" / "Vizoz";
  fs::create_directories(root / "data" / "maps");
  fs::create_directories(root / "empty");
  write(root / "game.exe", 1000);
  write(root / "data" / "a.pak", 300);
  write(root / "data" / "maps" / "m1", 20);
  write(root / "data" / "maps" / "m2", 5);
  fs::create_symlink(root / "game.exe", root / "shortcut");                  // counts the target's length
  fs::create_symlink(root / "gone", root / "broken");                        // counts, with length 0
  fs::create_directory_symlink(root / "data" / "maps", root / "maps-link");  // a folder met, counted once

  // The files are game.exe, a.pak, m1, m2 and the two file links; the folders are data, data/maps,
  // empty and maps-link. The root itself is not counted, and m1 and m2 are not counted again
  // through maps-link.
  const FolderSize expected{1000 + 300 + 20 + 5 + 1000, 6, 4};
  EXPECT_EQ(calculate_folder_size(root).value(), expected);
  EXPECT_EQ(json::to_compact(expected), R"({"size":2325,"fileCount":6,"dirCount":4})");

  const settings::Settings settings = rooted_at(sb.root() / "games");
  EXPECT_EQ(folder_size_in_roots(root, settings).value(), expected);
  // A path that is itself a file counts as one file, where calculate_folder_size fails with "Not a
  // directory".
  EXPECT_EQ(folder_size_in_roots(root / "game.exe", settings).value(), (FolderSize{1000, 1, 0}));
  EXPECT_EQ(folder_size_in_roots(root / "empty", settings).value(), FolderSize{});
  EXPECT_EQ(folder_size_in_roots(sb.root() / "games" / "NotYet", settings).value(), FolderSize{});
  // This folder does not exist either, so the roots check has to come before the zero answer for a
  // missing path.
  EXPECT_EQ(test::error_of(folder_size_in_roots(sb.root() / "other", settings)),
            "Path is outside allowed install roots.");
}

// A linked folder adds one to the folder count and nothing of its content. Following the links
// would count f again through up and again, or add the 5000 bytes that lie outside the tree.
TEST(FolderSize, EndsOnLinkCyclesAndStaysInsideTheTree) {
  test::Sandbox sb;
  const fs::path root = sb.root() / "games" / "River";
  const fs::path outside = sb.root() / "outside";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(outside / "big");
  write(root / "a" / "b" / "f", 10);
  write(outside / "big" / "f", 5000);
  fs::create_directory_symlink(root, root / "a" / "b" / "up");  // back to the top
  fs::create_directory_symlink(root / "a", root / "a" / "b" / "again");
  fs::create_directory_symlink(outside, root / "out");  // met, not entered

  // Folders met: a, a/b, up, again, out.
  EXPECT_EQ(calculate_folder_size(root).value(), (FolderSize{10, 1, 5}));
}

TEST(FolderSize, ATreeOfAnyDepthIsCountedWithAFewOpenFolders) {
  test::Sandbox sb;
  const fs::path root = sb.root() / "games" / "Deep";
  test::make_deep_chain(root / ".kestro_tmp", test::kDeepChain);
  write(root / "game.exe", 100);
  // The limit starts only after the tree is built and lasts to the end of the test, so the count
  // runs under it. A walk that kept one folder open per level would run out of descriptors.
  test::FewFreeFiles few(test::kFewFiles);
  auto size = calculate_folder_size(root);
  // The error may quote a path as deep as the tree, so only its first 300 characters are printed.
  ASSERT_TRUE(size) << size.error().substr(0, 300);
  EXPECT_EQ(*size, (FolderSize{100 + 4, 2, test::kDeepChain + 1}));
}

TEST(FolderSize, OnlyAMissingPathIsEmpty) {
  test::Sandbox sb;
  const fs::path games = sb.root() / "games";
  fs::create_directories(games);
  write(games / "file", 3);
  // A path that cannot be looked at is an error, not an empty folder.
  fs::create_symlink(games / "loop", games / "loop");
  const settings::Settings settings = rooted_at(games);
  EXPECT_EQ(test::error_of(folder_size_in_roots(games / "loop", settings)),
            "Failed to resolve path: Too many levels of symbolic links (os error 40)");
  // The root-checked call accepts a plain file, and a missing path too; the direct call reports
  // both as errors with the system's text.
  EXPECT_EQ(test::error_of(calculate_folder_size(games / "file")),
            "Failed to read directory " + (games / "file").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(test::error_of(calculate_folder_size(games / "missing")),
            "Failed to read directory " + (games / "missing").string() + ": No such file or directory (os error 2)");
}

// Gives available/total/used in bytes. Blocks are counted in units of f_frsize. Available uses
// f_bavail, which leaves out blocks reserved for privileged users, while used is taken from
// f_bfree, so the two need not add up to the total. With f_frsize 4096, 100 blocks, 30 free and 25
// available, the text is 102400/409600/286720.
std::string figures(const struct statvfs& v) {
  return std::to_string(v.f_bavail * v.f_frsize) + "/" + std::to_string(v.f_blocks * v.f_frsize) + "/" +
         std::to_string((v.f_blocks - v.f_bfree) * v.f_frsize);
}

// Keeps the order of the statvfs overload, so the two texts can be compared directly.
std::string figures(const DiskSpaceInfo& d) {
  return std::to_string(d.available) + "/" + std::to_string(d.total) + "/" + std::to_string(d.used);
}

TEST(DiskSpace, ReportsTheVolumeFigures) {
  // The volume is shared with other work: compare when it held still around our query.
  std::optional<DiskSpaceInfo> told;
  struct statvfs held {};
  std::string failure;
  // Each try takes the figures before and after the query and keeps the answer only if both agree.
  // A write by another process in between just causes another try. The assertion also guards the
  // use of told below, which is set only by a try that succeeded.
  ASSERT_TRUE(test::eventually([&] {
    struct statvfs before {
    }, after{};
    if (::statvfs("/", &before) != 0) return false;
    auto info = disk_space_for_path("/");
    if (!info) failure = info.error();
    if (!info || ::statvfs("/", &after) != 0 || figures(before) != figures(after)) return false;
    told = *info;
    held = before;
    return true;
  })) << "the volume never held still "
      << failure;
  EXPECT_EQ(told->total, held.f_blocks * held.f_frsize);
  EXPECT_EQ(figures(*told), figures(held));
}

TEST(DiskSpace, AMissingPathUsesItsNearestExistingAncestor) {
  // /proc reports a volume of size 0, unlike the working folder: several missing levels below it
  // still report /proc's volume.
  struct statvfs proc {};
  ASSERT_EQ(::statvfs("/proc", &proc), 0);
  // Checks the premise: if /proc had a size of its own, zeros below would no longer tell its
  // volume from the others.
  ASSERT_EQ(proc.f_blocks, 0u);
  auto info = disk_space_for_path("/proc/no-such-entry/deeper/still");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->total, 0u);
  EXPECT_EQ(info->available, 0u);
}

}  // namespace
}  // namespace kestro::folders
