/*
 * Exercises small shared helpers: UUID generation, the test accessors for Expected, the wording of
 * system errors and the lookup of per-user folders. The accessor test makes checks fail on purpose
 * and captures those failures, so it passes only when the message has the expected text. The
 * folder test changes the process environment through a scoped helper, and its second half builds
 * on the variables set in the first.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <set>

#include "core/json/error.hpp"
#include "core/util/io_error.hpp"
#include "core/util/known_folders.hpp"
#include "core/util/uuid.hpp"
#include "support/expected_of.hpp"
#include "support/sandbox.hpp"
#include "support/text_match.hpp"

namespace kestro::util {
namespace {

TEST(Uuid, IsVersion4InCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(test::matches_whole(id, test::kUuidV4Pattern)) << id;
    // The set drops duplicates, so one repeated id would leave fewer than 1000 entries.
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// A check that reads the wrong side of a result fails saying what the result holds, and never
// crashes: it goes on with an empty value, or, where the side has none, ends the test there.
TEST(ExpectedOf, TheWrongSideFailsTheTestSayingWhatTheResultHolds) {
  const Expected<int, std::string> seven = 7;
  // The macro wants exactly one failure. Comparing with "" holds for the empty fallback, which
  // leaves the accessor's own failure as the only one.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(test::error_of(seven), ""), "expected an error, but it holds the value 7");
  const Expected<void, std::string> done;
  EXPECT_NONFATAL_FAILURE((void)test::error_of(done), "expected an error, but it succeeded");
  const Expected<int, json::Error> broken = unexpected(json::Error("trailing characters"));
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(test::value_of(broken), 0), "expected a value, but it holds the error trailing");
  const Expected<int, json::Error> parsed = 3;
  // Here the accessor throws after recording its failure; EXPECT_THROW absorbs the exception, so
  // only that failure reaches the outer macro.
  EXPECT_NONFATAL_FAILURE(EXPECT_THROW((void)test::error_of(parsed), std::logic_error), "holds the value 3");
  EXPECT_EQ(test::error_of(Expected<int, std::string>(unexpected("gone"))), "gone");
  EXPECT_EQ(test::value_of(seven), 7);
}

TEST(OsError, EndsWithTheCode) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_errno(13).text(), "Permission denied (os error 13)");
  EXPECT_EQ(IoError::custom("Game not found").text(), "Game not found");
  EXPECT_TRUE(IoError::from_errno(2).is_not_found());
}

TEST(KnownFolders, FollowTheXdgVariablesThenHome) {
  test::ScopedEnv env;
  env.set("HOME", "/home/u");
  env.set("XDG_CONFIG_HOME", "/cfg");
  // An empty variable counts as unset, so the data folder falls back to one under HOME.
  env.set("XDG_DATA_HOME", "");
  env.set("TMPDIR", "/scratch");
  EXPECT_EQ(roaming_app_data_dir(), std::filesystem::path("/cfg"));
  EXPECT_EQ(local_app_data_dir(), std::filesystem::path("/home/u/.local/share"));
  EXPECT_EQ(temp_dir(), std::filesystem::path("/scratch"));

  // XDG_DATA_HOME is still empty here, so without HOME neither folder can be found, while the
  // temporary folder still has a fixed default.
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  env.unset("TMPDIR");
  EXPECT_EQ(roaming_app_data_dir(), std::nullopt);
  EXPECT_EQ(local_app_data_dir(), std::nullopt);
  EXPECT_EQ(temp_dir(), std::filesystem::path("/tmp"));
}

}  // namespace
}  // namespace kestro::util
