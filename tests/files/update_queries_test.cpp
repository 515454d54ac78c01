/*
 * Pins the figures an update check reports and how the installed version is read, using literal
 * expected values. Manifests are parsed from JSON text and compared in memory, while the version
 * cases write small files into a sandbox. Sums count a path listed in several categories once and
 * stop at the top of the 64-bit range.
 */
#include <gtest/gtest.h>

#include "core/files/update_queries.hpp"
#include "core/files/version_file.hpp"
#include "support/sandbox.hpp"

namespace kestro::files {
namespace {

TEST(UpdateQueries, FormatSize) {
  // The unit is chosen from the byte count before rounding, so 1048575 stays in KB and prints as
  // 1024.00 KB, not 1.00 MB. GB is the largest unit: UINT64_MAX divided by 2^30 rounds to
  // 17179869184.00.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.00 KB"},
      {1152, "1.12 KB"},  // 1.125: ties go to even
      {1049, "1.02 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"},
      {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}


GameManifest manifest(const char* text) { return parse_game_manifest(text).value(); }

TEST(UpdateQueries, CompareCountsMissingAndChangedFilesOnce) {
  const auto remote = manifest(R"({
    "base": {"files": {"a.bin": {"hash": "aa", "size": 100}, "b.bin": {"hash": "bb", "size": 200},
                       "same.bin": {"hash": "ss", "size": 5}}},
    "hd": {"packs": {"p": {"hashes": ["cc"], "size": 9}},
           "files": {"a.bin": {"hash": "aa", "size": 100}, "c.bin": {"hash": "cc", "size": 400}}}
  })");
  // b.bin has another hash; same.bin matches by hash although its size differs; A.BIN differs
  // from a.bin by case only, so a.bin is missing.
  const auto local = manifest(R"({"x": {"files": {"A.BIN": {"hash": "aa", "size": 100},
    "b.bin": {"hash": "BB", "size": 200}, "same.bin": {"hash": "ss", "size": 6}, "gone.bin": {"hash": "g", "size": 1}}}})");
  // a.bin is listed in two categories but adds its 100 once: 100 + 200 + 5 + 400 = 705 in full,
  // and 100 + 200 + 400 = 700 to fetch. The pack's size of 9 enters neither sum.
  const auto info = compare_manifests(remote, local);
  EXPECT_EQ(info.full_size, 705u);
  EXPECT_EQ(info.update_size, 700u);
  EXPECT_EQ(info.files_to_update, 3u);
  EXPECT_EQ(info.update_size_display, "700 bytes");
  EXPECT_EQ(manifest_total_size(remote), 705u);

  const auto everything = compare_manifests(remote, GameManifest{});
  EXPECT_EQ(everything.update_size, everything.full_size);
  EXPECT_EQ(everything.files_to_update, 4u);
  EXPECT_EQ(manifest_total_size(manifest(R"({"only-packs": {"packs": {"p": {"hashes": [], "size": 7}}}})")), 0u);
}

TEST(UpdateQueries, SizesSaturateInsteadOfWrapping) {
  const auto huge = manifest(R"({"f": {"files": {"a": {"hash": "1", "size": 18446744073709551615},
                                                  "b": {"hash": "2", "size": 2}}}})");
  // A plain 64-bit sum would wrap around to 1 and make a huge download look tiny.
  EXPECT_EQ(manifest_total_size(huge), UINT64_MAX);
  const auto info = compare_manifests(huge, GameManifest{});
  EXPECT_EQ(info.full_size, UINT64_MAX);
  EXPECT_EQ(info.update_size, UINT64_MAX);
}


TEST(UpdateQueries, InstalledVersionFromTheVersionFiles) {
  test::Sandbox sandbox;
  struct Case {
    const char* what;
    std::optional<std::string> version_file;
    bool hashes;
    std::optional<std::string> expected;
  };
  // An empty string, unlike nullopt, still reports an install, and .hashes.json alone is enough
  // for it. A version file without installedAt and platform counts as broken; the hashes file then
  // decides between the two answers.
  const Case cases[] = {
      {"nothing", std::nullopt, false, std::nullopt},
      {"hashes only", std::nullopt, true, ""},
      {"version file", R"({"version":"1.2","installedAt":5,"platform":"windows"})", false, "1.2"},
      {"empty version", R"({"version":"","installedAt":5,"platform":"windows"})", true, ""},
      {"broken version file", R"({"version":"1.2"})", false, std::nullopt},
      {"broken version file with hashes", "not json", true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto dir = sandbox.root() / std::to_string(n++);
    std::filesystem::create_directories(dir);
    if (c.version_file) test::write_file(dir / ".version.json", *c.version_file);
    if (c.hashes) test::write_file(dir / ".hashes.json", "{}");
    EXPECT_EQ(read_installed_version_now(dir), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kestro::files
