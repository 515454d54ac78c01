/*
 * Checks the readers of system facts in two ways. The parsers for os-release, meminfo and the
 * mount table get fixed text, so their results can be compared exactly, and the choice of the
 * mount covering a path runs on a hand-made list. The last test calls the live functions and
 * chains them: the mount table gives the root mount, whose space is then read.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/system_info.hpp"

namespace kestro::platform {
namespace {

TEST(OsRelease, ReadsValuesAsTheShellWould) {
  const auto values = parse_os_release(
      "# a comment\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID='12'\n"
      "PRETTY_NAME=\"Say \\\"hi\\\" \\\\ there\"\n"
      "ID=debian\r\n"
      "\n"
      "not a line\n"
      "BAD KEY=x\n"
      "OPEN=\"unterminated\n"
      "=novalue\n");
  // Four entries survive. Escapes inside double quotes are resolved and the carriage return after
  // debian is dropped; a line with a bad key, an empty key or an open quote is skipped without
  // spoiling the others.
  const std::map<std::string, std::string> expected{
      {"NAME", "Debian GNU/Linux"}, {"VERSION_ID", "12"}, {"PRETTY_NAME", "Say \"hi\" \\ there"}, {"ID", "debian"}};
  EXPECT_EQ(values, expected);
}

TEST(MemInfo, TakesTotalAndAvailableInBytes) {
  const auto memory = parse_meminfo("MemTotal:       16318480 kB\nMemFree:  100 kB\nMemAvailable:    8000000 kB\n");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->total_bytes, 16318480ull * 1024);
  EXPECT_EQ(memory->available_bytes, 8000000ull * 1024);
  // Both figures are required: one that is missing or not a number gives no result instead of a
  // zero.
  EXPECT_FALSE(parse_meminfo("MemTotal: 1 kB\n"));
  EXPECT_FALSE(parse_meminfo("MemTotal: lots kB\nMemAvailable: 1 kB\n"));
}

TEST(MountTable, DecodesTheKernelsEscapes) {
  const auto mounts = parse_mount_points(
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "/dev/sdb1 /mnt/My\\040Games ext4 rw 0 0\n"
      "tmpfs /tmp\\134x tmpfs rw 0 0\n");
  // The escapes are octal: \040 is 32, a space, and \134 is 92, a backslash.
  EXPECT_EQ(mounts, (std::vector<std::string>{"/", "/mnt/My Games", "/tmp\\x"}));
}

TEST(MountTable, PicksTheLongestWholeComponentPrefix) {
  // Deliberately unsorted, so that the first match is not the answer: /mnt/a/b/c also lies under
  // "/", /mnt/a and /mnt, yet belongs to the last entry. /mnt/ab is not under /mnt/a, because a
  // prefix must end at a slash.
  const std::vector<std::string> mounts{"/", "/mnt/a", "/mnt", "/home", "/mnt/a/b"};
  const struct {
    const char* path;
    std::optional<std::string> mount;
  } cases[] = {
      {"/mnt/a", "/mnt/a"},
      {"/mnt/a/games", "/mnt/a"},
      {"/mnt/ab/games", "/mnt"},
      {"/mnt/a/b/c", "/mnt/a/b"},
      {"/homework", "/"},
      {"/home/u/Kestro", "/home"},
      {"/", "/"},
      {"relative/path", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(covering_mount_point(mounts, c.path), c.mount) << c.path;
  EXPECT_EQ(covering_mount_point({"/mnt/a"}, "/srv"), std::nullopt);
}

TEST(SystemFacts, DescribeThisMachine) {
  const auto kernel = kernel_info();
  ASSERT_TRUE(kernel);
  EXPECT_FALSE(kernel->release.empty());
  EXPECT_FALSE(kernel->machine.empty());
  const auto memory = memory_info();
  ASSERT_TRUE(memory);
  EXPECT_GT(memory->total_bytes, 0u);
  EXPECT_LE(memory->available_bytes, memory->total_bytes);
  EXPECT_GE(logical_processors(), 1u);
  const auto mounts = mount_points();
  ASSERT_FALSE(mounts.empty());
  const auto root = covering_mount_point(mounts, "/");
  ASSERT_TRUE(root);
  const auto space = volume_space(*root);
  ASSERT_TRUE(space);
  EXPECT_GT(space->total_bytes, 0u);
}

}  // namespace
}  // namespace kestro::platform
