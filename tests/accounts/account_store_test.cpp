/*
 * Checks how the account and group lists travel between memory and their two JSON files: what the
 * parser accepts, the exact text written, what happens with missing or unreadable files, and how
 * saves behave while a load, another save or a kill gets in the way. Most tests put files into a
 * sandboxed config folder, start the launcher so that its load reads them, run commands by name
 * with JSON arguments, and compare the files with the lists in memory. Files have to be in place
 * before the load runs. The record and in-memory tests need no launcher at all.
 */
#include "core/accounts/accounts_state.hpp"
#include "core/catalog/repo_state.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/account_commands.hpp"
#include "core/dispatch/app.hpp"
#include "core/json/json.hpp"
#include "support/app_harness.hpp"
#include "support/block_on.hpp"
#include "support/build_paths.hpp"
#include "support/expected_of.hpp"
#include "support/log_capture.hpp"
#include "support/parse_cases.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"

// POSIX leaves this declaration to the program. The kill test hands it to posix_spawn so that the
// child runs with this process's environment.
extern char** environ;

namespace kestro::accounts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets only the three identifying fields; the rest keep the record's defaults, so a test states
// just what it depends on.
Account account(std::string id, std::string username, std::string game_uid) {
  Account a;
  a.id = std::move(id);
  a.username = std::move(username);
  a.game_uid = std::move(game_uid);
  return a;
}

// Ids count up from acc-0 and each account carries the same two tags, so a test can address one
// account by number and knows the distinct tags of the whole list beforehand.
std::vector<Account> many_accounts(std::size_t n, const std::string& game_uid) {
  std::vector<Account> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Account a = account("acc-" + std::to_string(i), "player" + std::to_string(i), game_uid);
    a.tags = {"main", "farm"};
    a.nickname = "Nick " + std::to_string(i);
    out.push_back(std::move(a));
  }
  return out;
}

// Files named like the kept-aside copies of `name`.
std::vector<fs::path> kept_aside(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // rfind with start position 0 can match only at the very beginning, which makes this a prefix
    // test; whatever follows the dash is left open.
    if (e.path().filename().string().rfind(name + ".unreadable-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

// Fixture that holds a sandbox and at most one running launcher. Nothing runs until start() or a
// test fills the harness, which leaves room to prepare the files first; the helpers below all need
// that harness.
class AccountStore : public ::testing::Test {
 protected:
  fs::path accounts_file() const { return sandbox.config_dir() / "accounts.json"; }
  fs::path groups_file() const { return sandbox.config_dir() / "account_groups.json"; }

  // The launcher as it starts, with the load finished.
  test::AppHarness& start() {
    // Destroys a launcher that is still held before building the new one, so two never run on the
    // same folder.
    harness.emplace();
    // Without this wait a test could look at the lists before the files have been read into them.
    block_on(state().wait_loaded());
    // The catalog is given a single game, x, the uid that the create_account_group call below
    // uses. Other commands here work on uids such as g1 that are not in it.
    catalog::Game game;
    game.uid = "x";
    harness->app().try_state<catalog::RepoState>()->replace_games({game});
    return *harness;
  }
  // Dereferences without a check, so a state must already be managed by the app. The tests that
  // bring their own state call this only after manage().
  AccountsState& state() { return *harness->app().states().try_get<AccountsState>(); }
  template <class T>
  T block_on(Task<T> task) {
    return test::block_on(harness->app().runtime(), std::move(task));
  }
  // A refused command marks the test as failed but does not stop it, and the answer is still
  // returned for a closer look.
  shell::Answer call(const std::string& name, const std::string& args) {
    shell::Answer a = harness->call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    return a;
  }

  // Declared before the harness so that it is destroyed after it: the launcher goes down while its
  // folder still exists.
  test::Sandbox sandbox;
  std::optional<test::AppHarness> harness;
};

// The reading rules of the account and group records, through the files' records.
TEST(AccountRecords, ReadStrictlyWithDefaults) {
  // Each text is paired with a piece of the expected error. Unknown keys such as x and other are
  // accepted, and null is accepted for nickname and lastUsedAt but refused for token and tags.
  // 4294967296 is 2^32, one more than a u32 can hold, and 1.0 is refused because a number written
  // with a fraction is not taken as an integer.
  const test::ParseCase cases[] = {
      {R"({"accounts":[{"id":"a","username":"u","isInUse":true,"isSelected":true}]})", ""},
      {R"({"accounts":[{"id":"a","username":"u","isInUse":false,"isSelected":false,"nickname":null,"lastUsedAt":null,"x":[1]}],"other":1})",
       ""},
      {R"({"accounts":[{"username":"u"}]})", "missing field `id`"},
      {R"({"accounts":[{"id":"a","isInUse":false}]})", "missing field `username`"},
      {R"({"accounts":[{"id":"a","username":"u","isSelected":true}]})", "missing field `isInUse`"},
      {R"({"accounts":[{"id":"a","username":"u","isInUse":false}]})", "missing field `isSelected`"},
      {R"({"accounts":[{"id":"a","id":"b","username":"u","isInUse":false,"isSelected":false}]})",
       "duplicate field `id`"},
      {R"({"accounts":[{"id":"a","username":"u","isInUse":false,"isSelected":false,"token":null}]})",
       "invalid type: null"},
      {R"({"accounts":[{"id":"a","username":"u","isInUse":false,"isSelected":false,"tags":null}]})",
       "invalid type: null"},
      {R"({"accounts":[{"id":"a","username":"u","isInUse":false,"isSelected":false,"groupOrder":4294967296}]})", "u32"},
      {R"({"accounts":[{"id":"a","username":"u","isInUse":false,"isSelected":false,"groupOrder":1.0}]})", "u32"},
      {R"({"accounts":[{"id":"a","username":"u","isInUse":false,"isSelected":false,"lastUsedAt":-1}]})", "u64"},
      {R"({"accounts":[]} x)", "trailing characters"},
      {R"({})", "missing field `accounts`"},
  };
  test::expect_parse_cases<AccountsFile>(cases);

  // The defaults are checked on the first case, so that one has to remain the text with nothing
  // but the four required fields.
  auto minimal = json::parse<AccountsFile>(cases[0].text).value().accounts.at(0);
  EXPECT_TRUE(minimal.tags.empty());
  EXPECT_EQ(minimal.token, "");
  EXPECT_EQ(minimal.game_uid, "");
  EXPECT_FALSE(minimal.is_pinned);
  EXPECT_EQ(minimal.group_order, 0u);
  EXPECT_FALSE(minimal.is_shared);

  // A group's order is required, unlike an account's groupOrder, which falls back to 0. The color
  // is absent here as well, but only the order is reported.
  EXPECT_NE(
      std::string(json::parse<AccountGroupsFile>(R"({"groups":[{"id":"g","gameUid":"x","name":"n","createdAt":1}]})")
                      .error()
                      .what())
          .find("missing field `order`"),
      std::string::npos);
}

// Starts from records with many fields set, runs six commands that each change something
// different, and compares whole files, so an unintended change to any other field or to the key
// order also fails.
TEST_F(AccountStore, WritesBothFilesInTheirExactFormAfterCommands) {
  Account a1 = account("a1", "alice", "g1");
  // The padding is gone from the expected text, although no command here sets the notes.
  a1.notes = " n ";
  a1.tags = {"x"};
  a1.token = "tok";
  // Stored as in use but expected as false below: the load clears this flag, since no game of the
  // new launcher run has been started yet.
  a1.is_in_use = true;
  a1.last_used_at = 100;
  a1.is_pinned = true;
  // Expected to disappear together with the pin, so the written record has no pinnedAt key at all.
  a1.pinned_at = 90;
  a1.web_account_id = "w1";
  a1.game_account_id = "r1";
  a1.last_character_name = "Hero";
  a1.last_character_level = 7;
  a1.last_character_avatar_url = "https://cdn.example/x.png";
  Account a2 = account("a2", "bob", "g1");
  a2.is_selected = true;
  // Belongs to g2 and is selected, to show that commands for g1 leave the selection of another
  // game alone.
  Account a3 = account("a3", "carol", "g2");
  a3.is_selected = true;
  a3.is_shared = true;
  a3.shared_by_web_account_id = "w9";
  // Stored in compact form, so the indented text expected later can only come from a save.
  test::write_file(accounts_file(), json::to_compact(AccountsFile{{a1, a2, a3}}));
  test::write_file(groups_file(), R"({"groups":[{"id":"grp1","gameUid":"g1","name":"Main","order":1,"createdAt":50},
    {"id":"grp2","gameUid":"g1","name":"Alt","color":"#fff","order":2,"createdAt":60}]})");
  start();

  // Selection is exclusive within a game: a1 becomes selected and a2 loses its mark, while a3 of
  // g2 keeps its own.
  call("select_account", R"({"accountId":"a1","gameUid":"g1"})");
  call("update_account_nickname", R"({"accountId":"a2","nickname":"  Bobby "})");
  // Tags are trimmed, empty ones dropped, and repeats found without regard to case, the first
  // spelling winning: "  Main " becomes Main, "main" repeats it, "" is dropped and Alt stays,
  // which gives Main, Alt.
  call("update_account_tags", R"({"accountId":"a1","tags":["  Main ","main","","Alt"]})");
  // Moves a2 into a group that held no account before; its groupOrder goes from 0 to 1.
  call("set_account_group", R"({"accountId":"a2","groupId":"grp2"})");
  // Each group's order becomes its position in the list counted from 0, so grp2 gets 0 and grp1
  // gets 1. The records themselves keep their places in the file.
  call("reorder_account_groups", R"({"gameUid":"g1","groupIds":["grp2","grp1"]})");
  call("set_account_pinned", R"({"accountId":"a1","pinned":false})");

  // Two-space indentation and no newline at the end. Unset optional values and empty tag lists are
  // left out, as for a2, while an empty token, a false flag and a zero groupOrder are still
  // written.
  const std::string accounts_text = R"({
  "accounts": [
    {
      "id": "a1",
      "username": "alice",
      "notes": "n",
      "tags": [
        "Main",
        "Alt"
      ],
      "token": "tok",
      "gameUid": "g1",
      "isInUse": false,
      "isSelected": true,
      "lastUsedAt": 100,
      "isPinned": false,
      "groupOrder": 0,
      "webAccountId": "w1",
      "gameAccountId": "r1",
      "lastCharacterName": "Hero",
      "lastCharacterLevel": 7,
      "lastCharacterAvatarUrl": "https://cdn.example/x.png",
      "isShared": false
    },
    {
      "id": "a2",
      "username": "bob",
      "nickname": "Bobby",
      "token": "",
      "gameUid": "g1",
      "isInUse": false,
      "isSelected": false,
      "isPinned": false,
      "manualGroupId": "grp2",
      "groupOrder": 1,
      "isShared": false
    },
    {
      "id": "a3",
      "username": "carol",
      "token": "",
      "gameUid": "g2",
      "isInUse": false,
      "isSelected": true,
      "isPinned": false,
      "groupOrder": 0,
      "isShared": true,
      "sharedByWebAccountId": "w9"
    }
  ]
})";
  const std::string groups_text = R"({
  "groups": [
    {
      "id": "grp1",
      "gameUid": "g1",
      "name": "Main",
      "order": 1,
      "createdAt": 50
    },
    {
      "id": "grp2",
      "gameUid": "g1",
      "name": "Alt",
      "color": "#fff",
      "order": 0,
      "createdAt": 60
    }
  ]
})";
  EXPECT_EQ(test::read_file(accounts_file()), accounts_text);
  EXPECT_EQ(test::read_file(groups_file()), groups_text);
  // The command results use the same record, compactly.
  EXPECT_EQ(call("get_accounts", "{}").json, nlohmann::ordered_json::parse(accounts_text)["accounts"].dump());

  // Round trip: loaded again and saved unchanged, both files come out byte for byte the same.
  harness.reset();
  start();
  // No account has this uid, so the command changes nothing but still saves. That makes it a way
  // to force a rewrite of freshly loaded lists.
  call("deselect_all_accounts", R"({"gameUid":"no-such-game"})");
  EXPECT_EQ(test::read_file(accounts_file()), accounts_text);
  EXPECT_EQ(test::read_file(groups_file()), groups_text);
}

TEST_F(AccountStore, MissingFilesStartEmptyAndTheFirstSaveCreatesBoth) {
  // Has to exist before start(), because the lines it looks for are logged during the load.
  test::LogCapture log;
  start();
  EXPECT_EQ(call("get_accounts", "{}").json, "[]");
  EXPECT_EQ(log.messages_containing("Loaded 0 accounts from " + accounts_file().string()).size(), 1u);
  EXPECT_EQ(log.messages_containing("Loaded 0 account groups from " + groups_file().string()).size(), 1u);
  // The load writes nothing (the folder itself is made at start by the activity log).
  EXPECT_FALSE(fs::exists(accounts_file()));
  EXPECT_FALSE(fs::exists(groups_file()));

  // Even a command that finds no account to change writes both files, not only the accounts.
  call("deselect_all_accounts", R"({"gameUid":"g1"})");
  EXPECT_EQ(test::read_file(accounts_file()), "{\n  \"accounts\": []\n}");
  EXPECT_EQ(test::read_file(groups_file()), "{\n  \"groups\": []\n}");
  // The accounts hold game tokens.
  EXPECT_EQ(fs::status(accounts_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// An unreadable file is moved aside whole, the other file still loads, and later saves write a
// fresh file beside the kept copy.
TEST_F(AccountStore, UnreadableFilesAreKeptAsideAndLoadApart) {
  // One round: the texts of both files, exactly one of them unreadable, and the warning that the
  // load must log for it.
  struct Case {
    const char* name;
    std::string accounts;
    std::string groups;
    const char* warning;
  };
  // Marked as in use so that the last branch below can see the load clear the flag while the
  // selection survives.
  const std::string good_accounts = R"({"accounts":[{"id":"a","username":"u","isInUse":true,"isSelected":true}]})";
  const std::string good_groups = R"({"groups":[{"id":"g","gameUid":"x","name":"n","order":3,"createdAt":1}]})";
  // The kinds of damage are JSON cut off in the middle, a byte that can never occur in UTF-8
  // (0xff), and a missing required field. The warning begins the same whichever of the two files
  // is broken.
  const Case cases[] = {
      {"broken accounts", R"({"accounts":[{"id":"a",)", good_groups, "Failed to load accounts from disk: JSON error: "},
      {"accounts not UTF-8", "{\"accounts\":[{\"id\":\"\xff\"}]}", good_groups,
       "Failed to load accounts from disk: IO error: stream did not contain valid UTF-8"},
      {"account without isSelected", R"({"accounts":[{"id":"a","username":"u","isInUse":false}]})", good_groups,
       "Failed to load accounts from disk: JSON error: missing field `isSelected`"},
      {"group without createdAt", good_accounts, R"({"groups":[{"id":"g","gameUid":"x","name":"n","order":3}]})",
       "Failed to load accounts from disk: JSON error: missing field `createdAt`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes the copy kept aside in the previous round; otherwise the count of exactly one
    // below would fail from the second round on.
    fs::remove_all(sandbox.config_dir());
    test::write_file(accounts_file(), c.accounts);
    test::write_file(groups_file(), c.groups);
    // The broken file is found by comparison with the good text, so a new case must use
    // good_accounts or good_groups unchanged for its readable half.
    const bool accounts_broken = c.accounts != good_accounts;
    const fs::path broken = accounts_broken ? accounts_file() : groups_file();
    const std::string broken_text = accounts_broken ? c.accounts : c.groups;

    test::LogCapture log;
    start();
    EXPECT_EQ(log.messages_containing(c.warning).size(), 1u);
    auto aside = kept_aside(sandbox.config_dir(), broken.filename().string());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::read_file(aside[0]), broken_text);
    EXPECT_FALSE(fs::exists(broken));

    // The readable file was loaded; the accounts start unused.
    if (accounts_broken) {
      EXPECT_EQ(state().clone_account_list().size(), 0u);
      // Order 3 is not a default, so it shows that the group really came from the file.
      EXPECT_EQ(state().clone_groups().at(0).order, 3u);
    } else {
      ASSERT_EQ(state().clone_account_list().size(), 1u);
      EXPECT_FALSE(state().clone_account_list()[0].is_in_use);
      EXPECT_TRUE(state().clone_account_list()[0].is_selected);
      EXPECT_TRUE(state().clone_groups().empty());
    }

    // Any command that saves would do. The save must recreate the file that was moved away and
    // leave the kept copy untouched.
    call("create_account_group", R"({"gameUid":"x","name":"new"})");
    EXPECT_EQ(test::read_file(aside[0]), broken_text);
    EXPECT_TRUE(json::parse<AccountsFile>(test::read_file(accounts_file())).has_value());
    EXPECT_TRUE(json::parse<AccountGroupsFile>(test::read_file(groups_file())).has_value());
    // Stops the launcher before the next round deletes the folder under it.
    harness.reset();
  }
}

// A change asked for while the start-up load still runs waits for it: it is neither replaced by
// the loaded lists nor saved as an empty list over the player's files.
TEST_F(AccountStore, ChangesAndSavesWaitForTheStartUpLoad) {
  const std::string stored = json::to_pretty(AccountsFile{many_accounts(3, "g1")});
  test::write_file(accounts_file(), stored);

  // The app gets only the account commands and a state made by the test. In this way the test
  // holds the load ticket and decides when the load runs, which the default harness would do by
  // itself.
  dispatch::CommandTable table;
  register_account_commands(table);
  harness.emplace(std::move(table));
  auto shared = std::make_shared<AccountsState>();
  // Taken before the state is handed to the app, so no command can ever see it without a load
  // under way.
  auto ticket = shared->begin_load();
  harness->app().states().manage(shared);

  // The call blocks until the command is answered, so it needs a thread of its own while this one
  // holds the load back.
  auto nickname = std::async(std::launch::async, [&] {
    return harness->call("update_account_nickname", R"({"accountId":"acc-1","nickname":"Later"})");
  });
  auto save =
      std::async(std::launch::async, [&] { return block_on(save_accounts(harness->app().runtime(), state())); });
  // Nothing to await: the point is that nothing happens while the load holds its ticket.
  EXPECT_EQ(nickname.wait_for(100ms), std::future_status::timeout);
  // A wait of zero only asks for the state; the save has already had the 100 ms spent on the line
  // above.
  EXPECT_EQ(save.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(test::read_file(accounts_file()), stored);

  // Giving up the ticket to the load is what finally lets both waiting calls finish.
  ASSERT_TRUE(block_on(load_accounts(harness->app().runtime(), state(), std::move(ticket))).has_value());
  EXPECT_TRUE(nickname.get().ok);
  EXPECT_TRUE(save.get().has_value());
  // All three accounts and the new nickname must be there: a lost load would leave fewer, and a
  // change made too early would be overwritten by the stored "Nick 1".
  auto written = json::parse<AccountsFile>(test::read_file(accounts_file())).value().accounts;
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[1].nickname, "Later");
}

// Reading commands asked while the start-up load still runs answer what it loads, never the
// empty lists the state starts with (nothing would tell the page to ask again).
TEST_F(AccountStore, ReadersWaitForTheStartUpLoad) {
  // A list this long keeps the load busy for a while, so an answer given too early would come out
  // empty or short.
  test::write_file(accounts_file(), json::to_pretty(AccountsFile{many_accounts(20000, "g1")}));
  dispatch::CommandTable table;
  register_account_commands(table);
  // One worker: the calls below are under way before the load, whose file is read on the
  // blocking pool, can put anything in the lists.
  harness.emplace(std::move(table), Runtime::Options{.workers = 1, .blocking_threads = 2});
  auto shared = std::make_shared<AccountsState>();
  auto ticket = shared->begin_load();
  harness->app().states().manage(shared);

  // send returns a future at once, so all three commands are on their way before the load is even
  // spawned.
  auto all = harness->send("get_accounts");
  auto of_game = harness->send("get_accounts_for_game", R"({"gameUid":"g1"})");
  auto tags = harness->send("get_tags_for_game", R"({"gameUid":"g1"})");
  // The coroutine takes everything as parameters, not captures. The lambda object is gone at the
  // end of this statement, while parameters live on in the coroutine's frame, which also keeps the
  // moved ticket.
  harness->app().runtime().spawn("load", [](Runtime& rt, AccountsState& s, AccountsState::LoadTicket t) -> Task<void> {
    co_await load_accounts(rt, s, std::move(t));
  }(harness->app().runtime(), state(), std::move(ticket)));

  EXPECT_EQ(nlohmann::json::parse(all.get().json).size(), 20000u);
  EXPECT_EQ(nlohmann::json::parse(of_game.get().json).size(), 20000u);
  // 20000 accounts with the tags main and farm come down to two distinct tags, in alphabetical
  // order and not in the order stored.
  EXPECT_EQ(tags.get().json, R"(["farm","main"])");
}

// Saves of overlapping commands are serialised: whatever order they finish in, the file ends
// with the lists as the last change left them.
TEST_F(AccountStore, OverlappingSavesLeaveTheNewestListsOnDisk) {
  // The large list makes a single save slow enough for those of other threads to pile up behind
  // it.
  test::write_file(accounts_file(), json::to_pretty(AccountsFile{many_accounts(5000, "g1")}));
  start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 6; ++i) {
        // The id is t * 6 + i, so the eight threads cover acc-0 to acc-47 and no two calls touch
        // the same account. The final list does not depend on which thread came last.
        const std::string args = nlohmann::json{{"accountId", "acc-" + std::to_string(t * 6 + i)},
                                                {"nickname", "n" + std::to_string(t) + "-" + std::to_string(i)}}
                                     .dump();
        harness->call("update_account_nickname", args);
      }
    });
  }
  // Comparing file and memory makes sense only once no call is under way any more.
  for (auto& t : threads) t.join();
  EXPECT_EQ(json::parse<AccountsFile>(test::read_file(accounts_file())).value().accounts, state().clone_account_list());
}

// A launcher killed while it writes the accounts file leaves the previous file or the new one,
// readable and whole.
TEST_F(AccountStore, ASaveKilledMidWriteLeavesAReadableFile) {
  // Big enough that writing the file takes a noticeable time, which gives the polling below a
  // chance to see it happen.
  constexpr std::size_t kAccounts = 20000;
  test::write_file(accounts_file(), json::to_pretty(AccountsFile{many_accounts(kAccounts, "g1")}));

  // Becomes the child's argument list: the program, then pairs of a command name and its JSON
  // arguments.
  std::vector<std::string> words{test::invoke_path()};
  for (int i = 0; i < 400; ++i) {
    // Selecting and deselecting in turn keeps the lists changing from one save to the next, over
    // 400 commands, without ever adding or removing an account.
    words.emplace_back(i % 2 ? "deselect_all_accounts" : "select_accounts");
    words.emplace_back(i % 2 ? R"({"gameUid":"g1"})" : R"({"gameUid":"g1","accountIds":["acc-1","acc-2"]})");
  }
  // Holds pointers into the strings of words, so words must not be changed from here until the
  // child has been spawned. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's standard output and error to /dev/null so that they do not mix with the
  // test's own output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn takes the path as given and does not search PATH.
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Kill it while a temporary file of the accounts file is being written (looked for every
  // millisecond to catch it; or give up waiting after a while and kill it wherever it is).
  const bool caught_writing = test::eventually(
      [&] {
        // With an error code, a folder that cannot be opened counts as empty instead of throwing
        // out of the poll.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(sandbox.config_dir(), ec)) {
          if (e.path().filename().string().rfind(".accounts.json.tmp-", 0) == 0) return true;
        }
        return false;
      },
      test::kProcessWait, [] { std::this_thread::sleep_for(1ms); });
  ::kill(pid, SIGKILL);
  // Waiting for the child both reaps it and makes sure that it no longer writes when the file is
  // read.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // If no write was caught, the kill proved nothing about half-written files, so the test must not
  // pass quietly.
  EXPECT_TRUE(caught_writing);

  auto written = json::parse<AccountsFile>(test::read_file(accounts_file()));
  ASSERT_TRUE(written.has_value()) << written.error().what();
  // The commands change only the selection, so the count is the same whether the old or the new
  // file survived.
  EXPECT_EQ(written->accounts.size(), kAccounts);

  // The next start reads it and ignores the abandoned temporary file.
  start();
  EXPECT_EQ(state().clone_account_list().size(), kAccounts);
}

// Works on a bare state without app or files, which is enough for the operations that only touch
// memory.
TEST(AccountsStateOperations, LauncherOperationsChangeTheFirstMatchInMemory) {
  AccountsState state;
  state.write_accounts([](std::vector<Account>& list) {
    // The id a occurs twice on purpose: a lookup must stop at the first, u1, and leave the second,
    // dup, as it is.
    list = {account("a", "u1", "g1"), account("b", "u2", "g2"), account("a", "dup", "g1")};
  });

  ASSERT_TRUE(state.set_account_in_use("a", true).has_value());
  EXPECT_TRUE(state.clone_account_list()[0].is_in_use);
  EXPECT_FALSE(state.clone_account_list()[2].is_in_use);
  ASSERT_TRUE(state.touch_account_last_used("b", 1234).has_value());
  EXPECT_EQ(state.find_account("b")->last_used_at, 1234u);
  EXPECT_EQ(state.find_account("a")->username, "u1");
  // Ids are compared with case, so A does not find a.
  EXPECT_FALSE(state.find_account("A").has_value());
  EXPECT_EQ(test::error_of(state.set_account_in_use("zz", true)), "Account not found: zz");
  EXPECT_EQ(test::error_of(state.touch_account_last_used("zz", 1)), "Account not found: zz");

  // The set replaces the whole picture instead of adding to it: b is marked, and a, marked
  // earlier, is cleared because it is not in the set. An empty set therefore clears every account.
  state.mark_accounts_in_use(std::set<std::string>{"b"});
  const auto list = state.clone_account_list();
  EXPECT_FALSE(list[0].is_in_use);
  EXPECT_TRUE(list[1].is_in_use);
  state.mark_accounts_in_use(std::set<std::string>{});
  for (const Account& a : state.clone_account_list()) EXPECT_FALSE(a.is_in_use);
}

}  // namespace
}  // namespace kestro::accounts
