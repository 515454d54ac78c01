/*
 * Checks the size arithmetic behind an update prompt, from manifest text to displayed string.
 * Manifests are parsed from inline JSON, a remote one is compared with a local one, and the
 * resulting totals are checked against hand-computed sums. Sizes are unsigned 64-bit byte counts,
 * so the extremes of that range are covered for both formatting and adding.
 */
#include <gtest/gtest.h>

#include "core/gamefiles/update_queries.hpp"
#include "core/gamefiles/version_file.hpp"
#include "support/sandbox.hpp"

namespace kestro::gamefiles {
namespace {

TEST(UpdateQueries, FormatSize) {
  // The unit is chosen from the byte count before rounding: 1048575 is one byte short of a
  // megabyte, so it stays in KB and rounds up to 1024.00. GB is the largest unit, even for
  // UINT64_MAX.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},          {1023, "1023 bytes"},
      {1024, "1.00 KB"},       {1152, "1.12 KB"},  // 1.125: ties go to even
      {1049, "1.02 KB"},       {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},    {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"}, {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

// Unwraps the parse result unchecked, so the text has to be a manifest the parser accepts.
GameManifest manifest(const char* text) { return parse_game_manifest(text).value(); }

TEST(UpdateQueries, CompareCountsMissingAndChangedFilesOnce) {
  const auto remote = manifest(R"({
    "base": {"files": {"a.bin": {"hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "size": 100}, "b.bin": {"hash": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "size": 200},
                       "same.bin": {"hash": "5555555555555555555555555555555555555555", "size": 5}}},
    "hd": {"packs": {"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee": {"hashes": ["cccccccccccccccccccccccccccccccccccccccc"], "size": 9}},
           "files": {"a.bin": {"hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "size": 100}, "c.bin": {"hash": "cccccccccccccccccccccccccccccccccccccccc", "size": 400}}}
  })");
  // b.bin has another hash; same.bin matches by hash although its size differs; A.BIN differs
  // from a.bin by case only, so a.bin is missing.
  const auto local =
      manifest(R"({"x": {"files": {"A.BIN": {"hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "size": 100},
    "b.bin": {"hash": "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBE", "size": 200}, "same.bin": {"hash": "5555555555555555555555555555555555555555", "size": 6}, "gone.bin": {"hash": "9999999999999999999999999999999999999999", "size": 1}}}})");
  const auto info = compare_manifests(remote, local);
  // 100 + 200 + 5 + 400: a.bin is listed by both fragments but counts once, and the pack's 9 bytes
  // are left out.
  EXPECT_EQ(info.full_size, 705u);
  // a.bin, b.bin and c.bin give 100 + 200 + 400; gone.bin, which only the local side lists, adds
  // nothing.
  EXPECT_EQ(info.update_size, 700u);
  EXPECT_EQ(info.files_to_update, 3u);
  EXPECT_EQ(info.update_size_display, "700 bytes");
  EXPECT_EQ(manifest_total_size(remote), 705u);

  // Against an empty local manifest same.bin is missing too, which makes four files.
  const auto everything = compare_manifests(remote, GameManifest{});
  EXPECT_EQ(everything.update_size, everything.full_size);
  EXPECT_EQ(everything.files_to_update, 4u);
  EXPECT_EQ(
      manifest_total_size(manifest(
          R"({"only-packs": {"packs": {"7777777777777777777777777777777777777777": {"hashes": [], "size": 7}}}})")),
      0u);
}

TEST(UpdateQueries, SizesSaturateInsteadOfWrapping) {
  // The first size is already UINT64_MAX, so a plain sum with the second would wrap to 1.
  const auto huge = manifest(
      R"({"f": {"files": {"a": {"hash": "1111111111111111111111111111111111111111", "size": 18446744073709551615},
                                                  "b": {"hash": "2222222222222222222222222222222222222222", "size": 2}}}})");
  EXPECT_EQ(manifest_total_size(huge), UINT64_MAX);
  const auto info = compare_manifests(huge, GameManifest{});
  EXPECT_EQ(info.full_size, UINT64_MAX);
  EXPECT_EQ(info.update_size, UINT64_MAX);
}

}  // namespace
}  // namespace kestro::gamefiles
