#include "core/accounts/sync.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::accounts {
namespace {

using session::GameAccountResponse;
using session::SharedGameAccountResponse;

constexpr const char* kMergeGame = "g1";
constexpr const char* kMergeWeb = "web-1";

Account local(std::string id, std::string username, std::string game_uid = kMergeGame) {
  Account a;
  a.id = std::move(id);
  a.username = std::move(username);
  a.game_uid = std::move(game_uid);
  return a;
}

Account backend(std::string id, std::string username, std::string remote_id, std::string web = kMergeWeb,
                std::string game_uid = kMergeGame) {
  Account a = local(std::move(id), std::move(username), std::move(game_uid));
  a.web_account_id = std::move(web);
  a.game_account_id = std::move(remote_id);
  return a;
}

Account shared(std::string id, std::string remote_id, std::string web = kMergeWeb) {
  Account a = backend(std::move(id), "shared-" + remote_id, remote_id, std::move(web));
  a.is_shared = true;
  a.shared_by_web_account_id = "owner";
  return a;
}

GameAccountResponse owned(std::string id, std::string username) {
  GameAccountResponse r;
  r.id = std::move(id);
  r.username = std::move(username);
  return r;
}

SharedGameAccountResponse share(std::string remote_id, std::string username, std::string owner = "owner-2") {
  SharedGameAccountResponse s;
  s.share_id = "share-" + remote_id;
  s.game_account_id = std::move(remote_id);
  s.owner_web_account_id = std::move(owner);
  s.username = std::move(username);
  return s;
}

std::vector<std::string> ids(const std::vector<Account>& list) {
  std::vector<std::string> out;
  for (const Account& a : list) out.push_back(a.id);
  return out;
}

const Account& by_id(const std::vector<Account>& list, const std::string& id) {
  for (const Account& a : list) {
    if (a.id == id) return a;
  }
  throw std::runtime_error("no account " + id);
}

TEST(OwnedMerge, AdoptsLocalAccountsByNameAndKeepsThePlayersMarks) {
  Account mine = local("L", "alice");
  mine.nickname = "Main";
  mine.tags = {"pvp"};
  mine.notes = "notes";
  mine.token = "tok";
  mine.is_pinned = true;
  mine.pinned_at = 5;
  mine.manual_group_id = "grp";
  mine.group_order = 3;
  mine.is_selected = true;
  mine.last_character_name = "Old";
  mine.last_character_level = 9;
  std::vector<Account> list{mine, local("other-game", "bob", "g2"), local("untouched", "carol")};

  GameAccountResponse r = owned("r-alice", "alice");
  r.nickname = "Server nick";
  r.last_character_level = 10;
  merge_owned_accounts(list, kMergeGame, kMergeWeb, {r, owned("r-bob", "bob")});

  ASSERT_EQ(list.size(), 4u);
  const Account& adopted = list[0];
  EXPECT_EQ(adopted.id, "L");
  EXPECT_EQ(adopted.game_account_id, "r-alice");
  EXPECT_EQ(adopted.web_account_id, kMergeWeb);
  EXPECT_EQ(adopted.nickname, "Main");
  EXPECT_EQ(adopted.tags, std::vector<std::string>{"pvp"});
  EXPECT_EQ(adopted.notes, "notes");
  EXPECT_EQ(adopted.token, "tok");
  EXPECT_EQ(adopted.pinned_at, 5u);
  EXPECT_EQ(adopted.manual_group_id, "grp");
  EXPECT_EQ(adopted.group_order, 3u);
  EXPECT_TRUE(adopted.is_selected);
  EXPECT_EQ(adopted.last_character_name, "Old");  // not sent: kept
  EXPECT_EQ(adopted.last_character_level, 10u);

  // A local account of another game with the same name is not adopted; a new one is made.
  EXPECT_EQ(list[1], local("other-game", "bob", "g2"));
  EXPECT_EQ(list[2], local("untouched", "carol"));
  const Account& made = list[3];
  EXPECT_EQ(made.id.size(), 36u);
  EXPECT_EQ(made.username, "bob");
  EXPECT_EQ(made.game_uid, kMergeGame);
  EXPECT_EQ(made.game_account_id, "r-bob");
  EXPECT_EQ(made.web_account_id, kMergeWeb);
  EXPECT_FALSE(made.is_selected || made.is_pinned || made.is_shared || made.is_in_use);
}

// The id match only looks at the game being synchronised: an account of another game that
// happens to carry the same backend id stays where it is.
TEST(OwnedMerge, MatchesByBackendIdWithinTheGameOnly) {
  std::vector<Account> list{backend("elsewhere", "x", "r1", kMergeWeb, "g2"), backend("here", "old-name", "r2")};
  merge_owned_accounts(list, kMergeGame, kMergeWeb, {owned("r1", "x"), owned("r2", "renamed")});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], backend("elsewhere", "x", "r1", kMergeWeb, "g2"));
  EXPECT_EQ(list[1].id, "here");
  EXPECT_EQ(list[1].username, "renamed");
  EXPECT_EQ(list[2].game_account_id, "r1");
  EXPECT_EQ(list[2].game_uid, kMergeGame);
}

// A game account renamed on the backend while another took its old name: each keeps its own
// stored account (and the player's marks), in either order of the list.
TEST(OwnedMerge, ARenamedAccountsOldNameNeverTakesItFromItsId) {
  for (const bool renamed_first : {true, false}) {
    SCOPED_TRACE(renamed_first);
    Account mine = backend("L", "bob", "X");
    mine.nickname = "Main";
    std::vector<Account> list{mine};
    std::vector<GameAccountResponse> listed{owned("X", "alice"), owned("Y", "bob")};
    if (!renamed_first) std::swap(listed[0], listed[1]);
    merge_owned_accounts(list, kMergeGame, kMergeWeb, listed);
    ASSERT_EQ(list.size(), 2u);
    const Account& kept = by_id(list, "L");
    EXPECT_EQ(kept.game_account_id, "X");
    EXPECT_EQ(kept.username, "alice");
    EXPECT_EQ(kept.nickname, "Main");
    const Account& other = list[0].id == "L" ? list[1] : list[0];
    EXPECT_EQ(other.game_account_id, "Y");
    EXPECT_EQ(other.username, "bob");
    EXPECT_FALSE(other.nickname);
  }
}

TEST(OwnedMerge, RemovesOnlyUnmatchedBackendAccountsOfTheGame) {
  const std::vector<Account> before{
      backend("b1", "u1", "r1"), backend("b2", "u2", "r2", "previous-web"),    local("l1", "u3"),
      shared("s1", "r9"),        backend("g2-b", "u4", "r4", kMergeWeb, "g2"), local("no-remote", "u5"),
  };
  // An empty owned list leaves local, shared and other games' accounts.
  std::vector<Account> list = before;
  list[5].web_account_id = kMergeWeb;  // carries kMergeWeb but no backend id and no matching name
  merge_owned_accounts(list, kMergeGame, kMergeWeb, {});
  EXPECT_EQ(ids(list), (std::vector<std::string>{"l1", "s1", "g2-b"}));

  // Another web account signed in: its matched account is taken over, the rest removed.
  list = before;
  merge_owned_accounts(list, kMergeGame, kMergeWeb, {owned("r2", "u2")});
  EXPECT_EQ(ids(list), (std::vector<std::string>{"b2", "l1", "s1", "g2-b", "no-remote"}));
  EXPECT_EQ(by_id(list, "b2").web_account_id, kMergeWeb);
}

TEST(OwnedMerge, TheLaterOfTwoAccountsWithOneBackendIdIsMatched) {
  std::vector<Account> list{backend("first", "u", "r1"), backend("second", "u", "r1")};
  merge_owned_accounts(list, kMergeGame, kMergeWeb, {owned("r1", "u")});
  EXPECT_EQ(ids(list), std::vector<std::string>{"second"});
}

TEST(SharedMerge, UpdatesAddsAndDropsShares) {
  Account kept = shared("s1", "r1");
  kept.nickname = "Friend's main";
  kept.tags = {"friend"};
  std::vector<Account> list{kept, shared("ended", "r2"), shared("old-web", "r3", "previous-web"),
                            backend("owned", "u", "r4"), shared("other-game", "r5")};
  list[4].game_uid = "g2";

  SharedGameAccountResponse s1 = share("r1", "new-name", "owner-9");
  s1.last_character_name = "Hero";
  s1.nickname = "ignored for a known share";
  SharedGameAccountResponse fresh = share("r4", "their-name");
  fresh.nickname = "Their nick";
  merge_shared_accounts(list, kMergeGame, kMergeWeb, {s1, share("r3", "again"), fresh});

  // r3 is listed, but the stored share belongs to the previous web account: dropped, and a new
  // one made for kMergeWeb. r4 is also an owned account's backend id: a share is made all the same.
  ASSERT_EQ(ids(list).size(), 5u);
  EXPECT_EQ(list[0].id, "s1");
  EXPECT_EQ(list[0].username, "new-name");
  EXPECT_EQ(list[0].shared_by_web_account_id, "owner-9");
  EXPECT_EQ(list[0].nickname, "Friend's main");
  EXPECT_EQ(list[0].tags, std::vector<std::string>{"friend"});
  EXPECT_EQ(list[0].last_character_name, "Hero");
  EXPECT_EQ(list[1].id, "owned");
  EXPECT_EQ(list[2].id, "other-game");
  const Account& again = list[3];
  EXPECT_EQ(again.game_account_id, "r3");
  EXPECT_EQ(again.web_account_id, kMergeWeb);
  EXPECT_TRUE(again.is_shared);
  EXPECT_EQ(list[4].game_account_id, "r4");
  EXPECT_EQ(list[4].nickname, "Their nick");
  EXPECT_EQ(list[4].shared_by_web_account_id, "owner-2");
  EXPECT_EQ(list[4].token, "");
}

}  // namespace
}  // namespace kestro::accounts
