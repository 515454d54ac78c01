#include "core/catalog/game_use.hpp"

#include <gtest/gtest.h>

namespace kestro::catalog::game_use_test {
namespace {

// A claim holds its game until it is dropped, and a refused claim leaves nothing claimed: a move
// refused because the game downloads must not leave it "being moved" for good.
TEST(GameUseClaims, AClaimHoldsItsGameUntilDroppedAndARefusedOneLeavesNothing) {
  GameUseChecks uses;
  uses.add(GameUse::Downloading, [](std::string_view uid) { return uid == "busy"; });

  const auto refused = uses.claim("busy", GameUse::Moving);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), GameUse::Downloading);
  EXPECT_FALSE(uses.claimed("busy"));
  EXPECT_EQ(uses.current_use("busy"), GameUse::Downloading);

  {
    auto held = uses.claim("vizoz", GameUse::Moving);
    ASSERT_TRUE(held);
    EXPECT_EQ(uses.claimed("vizoz"), GameUse::Moving);
    EXPECT_EQ(uses.current_use("vizoz"), GameUse::Moving);
    // The asker's own use is passed over.
    EXPECT_FALSE(uses.current_use("vizoz", GameUse::Moving));
    const auto second = uses.claim("vizoz", GameUse::Uninstalling);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), GameUse::Moving);
    EXPECT_EQ(uses.claimed("vizoz"), GameUse::Moving) << "the refused claim took the first one away";
    // A claim moved out of the result still holds the game once.
    GameUseChecks::Claim kept = std::move(*held);
    EXPECT_EQ(uses.claimed("vizoz"), GameUse::Moving);
  }
  EXPECT_FALSE(uses.current_use("vizoz"));
  EXPECT_TRUE(uses.claim("vizoz", GameUse::Uninstalling));
  EXPECT_FALSE(uses.claimed("vizoz"));
}

}  // namespace
}  // namespace kestro::catalog::game_use_test
