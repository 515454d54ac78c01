/*
 * Runs the account and group commands by name, with JSON arguments, against a launcher started on
 * files seeded in a sandbox folder. The fixture writes both stores before the launcher starts,
 * waits for the load and then fills the game catalogue. Tests compare the command's answer, the
 * state in memory and the files read back, since a command can be right in one and wrong in
 * another. Many expectations use positions in the seeded lists, so the order of the seeds matters.
 */
#include "core/accounts/account_commands.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/catalog/repo_state.hpp"
#include "core/dispatch/app.hpp"
#include "core/json/json.hpp"
#include "support/app_harness.hpp"
#include "support/block_on.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"

namespace kestro::accounts {
namespace {

namespace fs = std::filesystem;

// The id is copied rather than moved because the username is built from it afterwards: "a1" gives
// "user-a1".
Account account(std::string id, std::string game_uid) {
  Account a;
  a.id = id;
  a.username = "user-" + id;
  a.game_uid = std::move(game_uid);
  return a;
}

// The values go in by position, so a change in the order of AccountGroup's fields has to be
// followed here.
AccountGroup group(std::string id, std::string game_uid, std::uint32_t order) {
  return AccountGroup{std::move(id), std::move(game_uid), "Group", std::nullopt, order, 10};
}

// The launcher on stored lists: accounts a1, a2 (selected), a3 of game g1 and b1 (selected) of
// g2; groups grp1 (order 1) and grp2 (order 2) of g1 and other of g2.
class AccountCommands : public ::testing::Test {
 protected:
  // Tests index these lists: on_disk()[2] is a3 and on_disk()[3] is b1. Add new accounts or groups
  // at the end, or the indexes and the expected orders shift.
  AccountCommands() {
    Account a2 = account("a2", "g1");
    a2.is_selected = true;
    Account b1 = account("b1", "g2");
    b1.is_selected = true;
    seed({account("a1", "g1"), a2, account("a3", "g1"), b1},
         {group("grp1", "g1", 1), group("grp2", "g1", 2), group("other", "g2", 1)});
  }

  // Can be called again within a test to start over on other lists. The running launcher is ended
  // before the files are rewritten, and the new one starts only once they are in place; the wait
  // makes sure that no test looks at the state before the load is done.
  void seed(const std::vector<Account>& accounts, const std::vector<AccountGroup>& groups) {
    harness.reset();
    test::write_file(sandbox.config_dir() / "accounts.json", json::to_pretty(AccountsFile{accounts}));
    test::write_file(sandbox.config_dir() / "account_groups.json", json::to_pretty(AccountGroupsFile{groups}));
    harness.emplace();
    test::block_on(harness->app().runtime(), state().wait_loaded());
    // Creating a group checks its game against the catalogue, so the games must be there. g3 has
    // neither accounts nor groups and serves the case of a game's first group.
    std::vector<catalog::Game> games;
    for (const char* uid : {"g1", "g2", "g3"}) {
      games.emplace_back();
      games.back().uid = uid;
    }
    harness->app().try_state<catalog::RepoState>()->replace_games(std::move(games));
  }

  // Looked up anew on each call, so it follows the harness through a reseed or restart. It needs a
  // running harness.
  AccountsState& state() { return *harness->app().states().try_get<AccountsState>(); }
  // Returns a copy: a test has to call it again after a command to see the change.
  Account stored(const std::string& id) { return state().find_account(id).value(); }
  // Reads and parses the file on each call, so it shows what was really saved and not what the
  // launcher holds in memory.
  std::vector<Account> on_disk() {
    return json::parse<AccountsFile>(test::read_file(sandbox.config_dir() / "accounts.json")).value().accounts;
  }
  std::vector<AccountGroup> groups_on_disk() {
    return json::parse<AccountGroupsFile>(test::read_file(sandbox.config_dir() / "account_groups.json")).value().groups;
  }
  // The ids of the selected accounts, in stored order.
  std::vector<std::string> selected() {
    std::vector<std::string> out;
    for (const Account& a : state().clone_account_list()) {
      if (a.is_selected) out.push_back(a.id);
    }
    return out;
  }
  // Covers the groups of every game in stored order, not sorted: the default seed gives 1, 2, 1
  // for grp1, grp2 and other.
  std::vector<std::uint32_t> orders() {
    std::vector<std::uint32_t> out;
    for (const AccountGroup& g : state().clone_groups()) out.push_back(g.order);
    return out;
  }

  // The check does not stop the test, and the answer is returned even when it fails; its JSON is
  // in the message, which shows the error text.
  shell::Answer ok(const std::string& name, const std::string& args) {
    shell::Answer a = harness->call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args << ": " << a.json;
    return a;
  }
  // An error is answered as a JSON string, so the expected text is quoted first. The match is
  // exact: a changed wording fails the test.
  void refused(const std::string& name, const std::string& args, const std::string& text) {
    shell::Answer a = harness->call(name, args);
    EXPECT_FALSE(a.ok) << name << " " << args;
    EXPECT_EQ(a.json, test::quoted(text)) << name << " " << args;
  }

  // Declared before the harness and so destroyed after it: the launcher is gone before its folder
  // is.
  test::Sandbox sandbox;
  // Optional so that a test can end the launcher and start another on the same files.
  std::optional<test::AppHarness> harness;
};

TEST_F(AccountCommands, ListsAccountsOfAllOrOneGame) {
  auto all = json::parse<std::vector<Account>>(ok("get_accounts", "{}").json).value();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].id, "b1");
  auto g1 = json::parse<std::vector<Account>>(ok("get_accounts_for_game", R"({"gameUid":"g1"})").json).value();
  ASSERT_EQ(g1.size(), 3u);
  EXPECT_EQ(g1[0].id, "a1");
  // Game uids are compared with their case, and a game without accounts gives an empty list, not
  // an error.
  EXPECT_EQ(ok("get_accounts_for_game", R"({"gameUid":"G1"})").json, "[]");
}

TEST_F(AccountCommands, SelectionStaysWithinTheGame) {
  // a3 takes over from a2, the seeded selection of g1, while b1 of g2 stays selected.
  ok("select_account", R"({"accountId":"a3","gameUid":"g1"})");
  EXPECT_EQ(selected(), (std::vector<std::string>{"a3", "b1"}));
  EXPECT_TRUE(on_disk()[2].is_selected);

  // Another game's account, or an unknown one, changes nothing: no half-applied deselection.
  refused("select_account", R"({"accountId":"b1","gameUid":"g1"})", "Account not found: b1");
  refused("select_account", R"({"accountId":"zz","gameUid":"g1"})", "Account not found: zz");
  EXPECT_EQ(selected(), (std::vector<std::string>{"a3", "b1"}));

  // Repeated, foreign and unknown ids are skipped without an error. b1 is in the result only
  // because it was selected already, not because the list names it.
  ok("select_accounts", R"({"gameUid":"g1","accountIds":["a1","a2","a1","b1","zz"]})");
  EXPECT_EQ(selected(), (std::vector<std::string>{"a1", "a2", "b1"}));
  // An empty list clears the game's selection.
  ok("select_accounts", R"({"gameUid":"g1","accountIds":[]})");
  EXPECT_EQ(selected(), (std::vector<std::string>{"b1"}));

  // a1 is selected again so that clearing g2 has a selection in g1 to leave alone.
  ok("select_accounts", R"({"gameUid":"g1","accountIds":["a1"]})");
  ok("deselect_all_accounts", R"({"gameUid":"g2"})");
  EXPECT_EQ(selected(), (std::vector<std::string>{"a1"}));
  EXPECT_FALSE(on_disk()[3].is_selected);
}

TEST_F(AccountCommands, PinsNicknamesAndCharacters) {
  // The launcher takes the pin time from the clock, so the test brackets it between two readings.
  // Equal values are allowed, as all three can fall within one second.
  const auto before = now_unix_secs();
  ok("set_account_pinned", R"({"accountId":"a1","pinned":true})");
  Account a = stored("a1");
  EXPECT_TRUE(a.is_pinned);
  ASSERT_TRUE(a.pinned_at.has_value());
  EXPECT_GE(*a.pinned_at, before);
  EXPECT_LE(*a.pinned_at, now_unix_secs());
  // Unpinning also drops the time, in memory and in the file.
  ok("set_account_pinned", R"({"accountId":"a1","pinned":false})");
  EXPECT_FALSE(stored("a1").is_pinned);
  EXPECT_FALSE(stored("a1").pinned_at.has_value());
  EXPECT_FALSE(on_disk()[0].pinned_at.has_value());

  struct Nick {
    const char* args;
    std::optional<std::string> stored;
  };
  const Nick nicks[] = {
      {R"({"accountId":"a2","nickname":"  Main alt\u3000"})", "Main alt"},
      {R"({"accountId":"a2","nickname":"Kept"})", "Kept"},
      {R"({"accountId":"a2","nickname":"   "})", std::nullopt},
      {R"({"accountId":"a2","nickname":"Kept"})", "Kept"},
      {R"({"accountId":"a2","nickname":null})", std::nullopt},
      {R"({"accountId":"a2","nickname":"Kept"})", "Kept"},
      {R"({"accountId":"a2"})", std::nullopt},
  };
  for (const Nick& n : nicks) {
    ok("update_account_nickname", n.args);
    EXPECT_EQ(stored("a2").nickname, n.stored) << n.args;
    EXPECT_EQ(on_disk()[1].nickname, n.stored) << n.args;
  }

  // Unlike a nickname, the character name keeps its surrounding spaces.
  ok("update_account_character",
     R"({"accountId":"a3","characterName":" Hero ","characterLevel":60,"characterAvatarUrl":"https://x/a.png"})");
  EXPECT_EQ(stored("a3").last_character_name, " Hero ");
  EXPECT_EQ(stored("a3").last_character_level, 60u);
  // The call replaces all the character fields together: the level and avatar left out here are
  // cleared, not kept from the call before.
  ok("update_account_character", R"({"accountId":"a3","characterName":"Other"})");
  EXPECT_EQ(stored("a3").last_character_name, "Other");
  EXPECT_FALSE(stored("a3").last_character_level.has_value());
  EXPECT_FALSE(stored("a3").last_character_avatar_url.has_value());
}

TEST_F(AccountCommands, UnknownAccountsAreRefusedAndNothingIsSaved) {
  const std::string before = test::read_file(sandbox.config_dir() / "accounts.json");
  // set_account_group is listed twice because joining a group and leaving one must both check the
  // account.
  const char* calls[][2] = {
      {"set_account_pinned", R"({"accountId":"nope","pinned":true})"},
      {"update_account_nickname", R"({"accountId":"nope","nickname":"x"})"},
      {"update_account_character", R"({"accountId":"nope"})"},
      {"update_account_tags", R"({"accountId":"nope","tags":["x"]})"},
      {"set_account_group", R"({"accountId":"nope","groupId":"grp1"})"},
      {"set_account_group", R"({"accountId":"nope","groupId":null})"},
  };
  for (const auto& c : calls) refused(c[0], c[1], "Account not found: nope");
  EXPECT_EQ(test::read_file(sandbox.config_dir() / "accounts.json"), before);
}

// What a command stores is bounded, so the stores always load back: a text past its limit or
// holding a control character is refused and nothing is saved.
TEST_F(AccountCommands, TextsPastTheirLimitsAreRefusedAndNothingIsSaved) {
  using Json = nlohmann::json;
  const std::string accounts_before = test::read_file(sandbox.config_dir() / "accounts.json");
  const std::string groups_before = test::read_file(sandbox.config_dir() / "account_groups.json");
  // One byte past the limit of 256.
  const std::string long_name(257, 'n');
  // Breaks two rules at once, being 1 MiB long with a NUL as its second byte. The expected error
  // names the length, which fixes the order of the two checks.
  std::string nul_name(1 << 20, 'x');
  nul_name[1] = '\0';
  // The tags differ from each other, so dropping duplicates cannot bring a list back under the
  // limit.
  const auto distinct_tags = [](int n) {
    std::vector<std::string> tags;
    for (int i = 0; i < n; ++i) tags.push_back("t" + std::to_string(i));
    return tags;
  };
  // The arguments are built as JSON values because dump() escapes the control characters. The NUL
  // case gives its length explicitly, since a plain literal would end at "a".
  const struct {
    const char* command;
    Json args;
    const char* error;
  } cases[] = {
      {"create_account_group",
       {{"gameUid", std::string(257, 'g')}, {"name", "n"}},
       "Invalid game uid: longer than 256 bytes"},
      {"create_account_group", {{"gameUid", "g1"}, {"name", nul_name}}, "Invalid group name: longer than 256 bytes"},
      {"create_account_group",
       {{"gameUid", "g1"}, {"name", std::string("a\0b", 3)}},
       "Invalid group name: holds a control character"},
      {"rename_account_group", {{"groupId", "grp1"}, {"name", long_name}}, "Invalid group name: longer than 256 bytes"},
      {"rename_account_group",
       {{"groupId", "grp1"}, {"name", "a\nb"}},
       "Invalid group name: holds a control character"},
      {"update_account_nickname",
       {{"accountId", "a1"}, {"nickname", long_name}},
       "Invalid nickname: longer than 256 bytes"},
      {"update_account_character",
       {{"accountId", "a1"}, {"characterName", "\u001b[31m"}},
       "Invalid character name: holds a control character"},
      {"update_account_character",
       {{"accountId", "a1"}, {"characterAvatarUrl", std::string(4097, 'u')}},
       "Invalid avatar URL: longer than 4096 bytes"},
      {"update_account_tags", {{"accountId", "a1"}, {"tags", distinct_tags(101)}}, "Invalid tags: more than 100"},
      {"update_account_tags", {{"accountId", "a1"}, {"tags", {"ok", long_name}}}, "Invalid tag: longer than 256 bytes"},
  };
  for (const auto& c : cases) refused(c.command, c.args.dump(), c.error);
  EXPECT_EQ(test::read_file(sandbox.config_dir() / "accounts.json"), accounts_before);
  EXPECT_EQ(test::read_file(sandbox.config_dir() / "account_groups.json"), groups_before);

  // At the limit (counted in bytes, here two-byte characters), and after a restart.
  std::string at_limit;
  // Each character takes two bytes in UTF-8, so 128 of them make exactly 256 bytes, the longest
  // text accepted.
  for (int i = 0; i < 128; ++i) at_limit += "\u00e9";
  ok("update_account_nickname", Json{{"accountId", "a1"}, {"nickname", at_limit}}.dump());
  ok("update_account_tags", Json{{"accountId", "a1"}, {"tags", distinct_tags(100)}}.dump());
  ok("rename_account_group", Json{{"groupId", "grp1"}, {"name", at_limit}}.dump());
  // The second launcher knows only what the first one saved, so this shows that values at the
  // limit also pass the load.
  harness.reset();
  harness.emplace();
  test::block_on(harness->app().runtime(), state().wait_loaded());
  EXPECT_EQ(stored("a1").nickname, at_limit);
  EXPECT_EQ(stored("a1").tags.size(), 100u);
  EXPECT_EQ(state().clone_groups()[0].name, at_limit);
}

TEST_F(AccountCommands, TagsAreTrimmedAndKeptOncePerLowerCaseForm) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {{"  Main ", "main", "", "Alt"}, {"Main", "Alt"}},
      {{"\u00c4rger", "\u00e4RGER", " \u00e4rger\u2003"}, {"\u00c4rger"}},
      {{"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"}, {"\u039f\u0394\u039f\u03a3"}},  // final sigma
      {{"\u0130stanbul", "i\u0307stanbul", "istanbul"}, {"\u0130stanbul", "istanbul"}},
      {{"   ", "\t"}, {}},
  };
  // The message reads given[0], so each case needs at least one tag.
  for (const Case& c : cases) EXPECT_EQ(normalize_tags(c.given), c.stored) << c.given[0];

  // Through the command: the tags are stored normalised and the notes trimmed or dropped.
  state().write_accounts([](std::vector<Account>& list) {
    list[0].notes = "  keep me ";
    list[1].notes = "  ";
    // Gives the empty tag list below something to remove.
    list[1].tags = {"old"};
  });
  ok("update_account_tags", R"({"accountId":"a1","tags":["  Main ","main","","Alt"]})");
  ok("update_account_tags", R"({"accountId":"a2","tags":[]})");
  EXPECT_EQ(stored("a1").tags, (std::vector<std::string>{"Main", "Alt"}));
  EXPECT_EQ(stored("a1").notes, "keep me");
  EXPECT_TRUE(stored("a2").tags.empty());
  EXPECT_FALSE(stored("a2").notes.has_value());
  // The quotes are part of the search, so only a whole JSON string "old" would match.
  EXPECT_EQ(test::read_file(sandbox.config_dir() / "accounts.json").find("\"old\""), std::string::npos);
}

TEST_F(AccountCommands, GameTagsAreDistinctAndSortedByLowerCase) {
  state().write_accounts([](std::vector<Account>& list) {
    list[0].tags = {"beta", "Alpha", "\u00c9t\u00e9"};
    list[1].tags = {"alpha", "beta", "Zed", "al"};
    list[3].tags = {"other-game"};
  });
  auto tags = json::parse<std::vector<std::string>>(ok("get_tags_for_game", R"({"gameUid":"g1"})").json).value();
  // "beta" is on two accounts but listed once, while "Alpha" and "alpha" differ in spelling and
  // both stay. Sorting by the raw text would put "Zed" ahead of "al"; by lower case it follows
  // "beta". The accented tag comes last because its first letter lies beyond "z". The tag of b1,
  // an account of g2, is absent.
  EXPECT_EQ(tags, (std::vector<std::string>{"al", "Alpha", "alpha", "beta", "Zed", "\u00c9t\u00e9"}));
  EXPECT_EQ(ok("get_tags_for_game", R"({"gameUid":"none"})").json, "[]");
}

// A group belongs to a game of the catalogue and has a name: a blank or unknown game and a blank
// name are refused, and nothing is saved.
TEST_F(AccountCommands, AGroupNeedsAKnownGameAndAName) {
  const std::string groups_before = test::read_file(sandbox.config_dir() / "account_groups.json");
  // A uid of one space is reported as empty, not as unknown, so the blank check comes before the
  // catalogue lookup. The lookup respects case: "G1" is not g1.
  const struct {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"gameUid":"","name":"Farm"})", "Game uid is empty"},
      {R"({"gameUid":" ","name":"Farm"})", "Game uid is empty"},
      {R"({"gameUid":"g9","name":"Farm"})", "Game not found: g9"},
      {R"({"gameUid":"G1","name":"Farm"})", "Game not found: G1"},
      {R"({"gameUid":"g1","name":""})", "Group name is empty"},
      {R"({"gameUid":"g1","name":" \u3000 "})", "Group name is empty"},
  };
  for (const auto& c : cases) refused("create_account_group", c.args, c.error);
  EXPECT_EQ(state().clone_groups().size(), 3u);
  EXPECT_EQ(test::read_file(sandbox.config_dir() / "account_groups.json"), groups_before);
}

TEST_F(AccountCommands, GroupsAreCreatedRenamedAndReordered) {
  auto created =
      json::parse<AccountGroup>(ok("create_account_group", R"({"gameUid":"g2","name":" Farm "})").json).value();
  // Creating stores the name with its spaces; renaming, further down, trims it.
  EXPECT_EQ(created.name, " Farm ");
  // A new group gets the largest order in its own game plus one: "other" has 1 in g2, so this one
  // gets 2. A game without groups starts at 1, as g3 shows.
  EXPECT_EQ(created.order, 2u);
  EXPECT_EQ(created.id.size(), 36u);
  EXPECT_EQ(groups_on_disk().back(), created);
  auto first = json::parse<AccountGroup>(ok("create_account_group", R"({"gameUid":"g3","name":"Farm"})").json).value();
  EXPECT_EQ(first.order, 1u);
  EXPECT_NE(first.id, created.id);

  ok("rename_account_group", nlohmann::json{{"groupId", created.id}, {"name", "  Farm 2 "}}.dump());
  EXPECT_EQ(state().clone_groups()[3].name, "Farm 2");
  // Renaming accepts a blank name and stores it as empty, although creating a group refuses one.
  ok("rename_account_group", nlohmann::json{{"groupId", created.id}, {"name", "  "}}.dump());
  EXPECT_EQ(state().clone_groups()[3].name, "");
  refused("rename_account_group", R"({"groupId":"nope","name":"x"})", "Group not found: nope");

  // Reordering numbers the listed groups from 0, so grp2 gets 0 and grp1 gets 1. The list itself
  // stays in stored order, and the orders of g2 and g3 do not move.
  ok("reorder_account_groups", R"({"gameUid":"g1","groupIds":["grp2","grp1"]})");
  EXPECT_EQ(orders(), (std::vector<std::uint32_t>{1, 0, 1, 2, 1}));
  EXPECT_EQ(groups_on_disk()[1].order, 0u);
  // The largest order in g1 is now 1, so the next is 2, although the game already has two groups.
  auto next = json::parse<AccountGroup>(ok("create_account_group", R"({"gameUid":"g1","name":"n"})").json).value();
  EXPECT_EQ(next.order, 2u);

  // A refused reorder changes no group, also those listed before the bad one.
  refused("reorder_account_groups", R"({"gameUid":"g1","groupIds":["grp1","other"]})",
          "Group other does not belong to game g1");
  refused("reorder_account_groups", R"({"gameUid":"g1","groupIds":["grp1","nope"]})", "Group not found: nope");
  // In both refused calls grp1 came first and would have gone from 1 to 0; its 1 shows that
  // nothing was applied.
  EXPECT_EQ(orders(), (std::vector<std::uint32_t>{1, 0, 1, 2, 1, 2}));
  // An empty list is accepted.
  ok("reorder_account_groups", R"({"gameUid":"g1","groupIds":[]})");
}

TEST_F(AccountCommands, AccountsJoinAndLeaveGroups) {
  ok("set_account_group", R"({"accountId":"a1","groupId":"grp1"})");
  ok("set_account_group", R"({"accountId":"a2","groupId":"grp1"})");
  ok("set_account_group", R"({"accountId":"b1","groupId":"grp2"})");
  // Positions count up within a group: the first member gets 1, the next 2.
  EXPECT_EQ(stored("a1").group_order, 1u);
  EXPECT_EQ(stored("a2").group_order, 2u);
  EXPECT_EQ(on_disk()[1].manual_group_id, "grp1");
  // Setting the group again moves the account behind the others.
  ok("set_account_group", R"({"accountId":"a1","groupId":"grp1"})");
  // The largest position in grp1 was 2, held by a2, so a1 moves to 3.
  EXPECT_EQ(stored("a1").group_order, 3u);

  // Both ids are unknown and the error names the group, so the group is checked before the
  // account.
  refused("set_account_group", R"({"accountId":"nope","groupId":"nope"})", "Group not found: nope");
  // A null group takes the account out and sets its position back to 0.
  ok("set_account_group", R"({"accountId":"a2","groupId":null})");
  EXPECT_FALSE(stored("a2").manual_group_id.has_value());
  EXPECT_EQ(stored("a2").group_order, 0u);

  refused("delete_account_group", R"({"groupId":"nope"})", "Group not found: nope");
  // Deleting a group keeps its accounts: a1 is released as if it had left, while b1 stays in grp2.
  ok("delete_account_group", R"({"groupId":"grp1"})");
  EXPECT_FALSE(stored("a1").manual_group_id.has_value());
  EXPECT_EQ(stored("a1").group_order, 0u);
  EXPECT_EQ(stored("b1").manual_group_id, "grp2");
  EXPECT_EQ(groups_on_disk().size(), 2u);
  EXPECT_FALSE(on_disk()[0].manual_group_id.has_value());
}

TEST_F(AccountCommands, PositionsSaturateAtTheLargestOrder) {
  // The next position is the largest plus one, which would wrap to 0 at this value and put the
  // newcomer first. Staying at the maximum means that two entries can share a position.
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  Account full = account("full", "g1");
  full.manual_group_id = "grp1";
  full.group_order = kMax;
  // Replaces the launcher and lists made by the constructor, with both the group's order and a
  // member's position at the maximum.
  seed({account("a1", "g1"), full}, {group("grp1", "g1", kMax)});

  auto created = json::parse<AccountGroup>(ok("create_account_group", R"({"gameUid":"g1","name":"x"})").json).value();
  EXPECT_EQ(created.order, kMax);
  ok("set_account_group", R"({"accountId":"a1","groupId":"grp1"})");
  EXPECT_EQ(stored("a1").group_order, kMax);
}

TEST_F(AccountCommands, AFailedSaveKeepsTheChangeAndTheAnswer) {
  // The configuration folder is replaced by a file: both files fail to save.
  fs::remove_all(sandbox.config_dir());
  // With a plain file at the folder's path, nothing can be written beneath it.
  test::write_file(sandbox.config_dir(), "not a folder");
  test::LogCapture log;
  // The command still succeeds: a failed save is reported in the log and the change in memory is
  // not rolled back.
  ok("set_account_pinned", R"({"accountId":"a1","pinned":true})");
  EXPECT_TRUE(stored("a1").is_pinned);
  const auto warnings = log.messages_containing("Failed to persist pin state: IO error: ");
  // One failed save leaves exactly one warning.
  EXPECT_EQ(warnings.size(), 1u);
}

}  // namespace
}  // namespace kestro::accounts
