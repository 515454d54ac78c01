/*
 * Runs version strings and feed timestamps through tables of cases and compares the results with
 * fixed expectations. Versions are parsed first and the parsed pair is then compared, while a
 * timestamp goes straight to the text shown in the UI. In both halves malformed input must come
 * back as an empty optional.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/updater/feed.hpp"
#include "core/updater/version.hpp"

namespace kestro::updater {
namespace {

TEST(Version, ComparesBySemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"3.2.3", "3.2.3", 0},
      {"v3.2.4", "3.2.3", 1},
      {"3.10.0", "3.9.9", 1},
      {"4.0.0", "3.99.99", 1},
      {"3.2.3-beta.1", "3.2.3", -1},
      {"3.2.3-alpha", "3.2.3-alpha.1", -1},
      {"3.2.3-alpha.1", "3.2.3-alpha.beta", -1},
      {"3.2.3-beta.2", "3.2.3-beta.11", -1},
      {"3.2.3-rc.1", "3.2.3-beta.11", 1},
      {"3.2.3+build.7", "3.2.3", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto a = parse_version(c.a);
    const auto b = parse_version(c.b);
    ASSERT_TRUE(a && b);
    const int got = compare_versions(*a, *b);
    // Only the sign counts: a result of 5 becomes 1 and -2 becomes -1, so any magnitude passes.
    EXPECT_EQ((got > 0) - (got < 0), c.order);
    // With the arguments swapped, the order must turn round as well.
    EXPECT_EQ(-compare_versions(*b, *a) > 0, c.order > 0);
  }
  EXPECT_EQ(version_text(*parse_version("v1.2.3-rc.1+abc")), "1.2.3-rc.1+abc");
  for (const char* bad : {"", "3.2", "3.2.3.4", "03.2.3", "3.2.x", "3.2.3-", "3.2.3-01", "3.2.3+", "a.b.c", " 3.2.3"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(FeedDate, RendersInTheUiTextForm) {
  // The hour loses its leading zero, and the fraction its trailing zeros down to one digit:
  // 04:05:09.250 gives 4:05:09.25.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"2025-03-02T14:05:09Z", "2025-03-02 14:05:09.0 +00:00:00"},
      {"2025-03-02T04:05:09.250Z", "2025-03-02 4:05:09.25 +00:00:00"},
      {"2025-03-02t23:59:60.000+05:30", "2025-03-02 23:59:60.0 +05:30:00"},
      {"2024-02-29T00:00:00-08:00", "2024-02-29 0:00:00.0 -08:00:00"},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-03-02", std::nullopt},
      {"2025-03-02T14:05:09", std::nullopt},
      {"2025-13-02T14:05:09Z", std::nullopt},
      {"2025-03-02T14:05:09.Z", std::nullopt},
      {"2025-03-02T14:05:09Z trailing", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(feed_date_text(text), expected) << text;
}

}  // namespace
}  // namespace kestro::updater
