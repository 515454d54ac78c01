/*
 * Runs the commands that sync, create and remove game accounts in a launcher pointed at a fake
 * backend, and checks the answer, the lists in memory, accounts.json and the requests that the
 * backend recorded. A test stores accounts, starts the launcher, signs in and then calls commands;
 * signing in needs the running launcher because the session lives in its states. What the backend
 * knows about an account decides whether a sync keeps, adopts, adds or drops it, and failed calls
 * must leave the stored lists as they were.
 */
#include "core/accounts/sync.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/accounts/accounts_state.hpp"
#include "core/dispatch/app.hpp"
#include "core/json/json.hpp"
#include "core/session/auth_session.hpp"
#include "support/app_harness.hpp"
#include "support/block_on.hpp"
#include "support/fake_backend.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"

namespace kestro::accounts {
namespace {

// The game that the commands are called for; accounts with the uid river stand for another game
// and must be left alone.
constexpr const char* kGame = "vizoz";
constexpr const char* kWeb = "web-account-1";

// An account known only locally: it has no backend ids, so a sync can find it only by its name,
// and a removal sends no request.
Account stored(std::string id, std::string username, std::string game_uid = kGame) {
  Account a;
  a.id = std::move(id);
  a.username = std::move(username);
  a.game_uid = std::move(game_uid);
  return a;
}

// The id is the launcher's own, while remote_id is the one the backend knows and the one that
// appears in request paths.
Account from_backend(std::string id, std::string username, std::string remote_id) {
  Account a = stored(std::move(id), std::move(username));
  a.web_account_id = kWeb;
  a.game_account_id = std::move(remote_id);
  return a;
}

// The launcher against the fake backend, with accounts stored before it starts.
class SyncCommands : public ::testing::Test {
 protected:
  SyncCommands() {
    // The members are already built when this body runs, so the backend's address is known. It
    // must be in the environment before start() creates the launcher.
    sandbox.env().set("KESTRO_API_URL", backend.api_base());
    // Without the proxy variables of the machine running the tests, requests reach the local
    // backend directly.
    for (const char* v : {"KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "http_proxy", "all_proxy", "ALL_PROXY"})
      sandbox.env().unset(v);
  }

  // The file is written before the launcher exists, since the load at start is what brings the
  // accounts into memory.
  void start(const std::vector<Account>& accounts) {
    test::write_file(sandbox.config_dir() / "accounts.json", json::to_pretty(AccountsFile{accounts}));
    harness.emplace();
    test::block_on(harness->app().runtime(), state().wait_loaded());
  }
  // Signed in as the backend's web account (the access token comes from the JWT exchange).
  void sign_in(bool with_web_account = true) {
    auto& auth = *harness->app().states().try_get<session::AuthSession>();
    test::block_on(harness->app().runtime(),
                   [](const session::AuthSession& s, std::string jwt, bool web) -> Task<void> {
                     // The lock is held until the coroutine ends, so the token and the web account
                     // appear together to anyone else who locks the session.
                     auto locked = co_await s.lock();
                     locked->launcher_jwt = jwt;
                     // With false the field is left as it was, not cleared, so that form is useful
                     // only before a full sign-in.
                     if (web) locked->web_account_id = kWeb;
                   }(auth, backend.launcher_jwt(), with_web_account));
  }

  AccountsState& state() { return *harness->app().states().try_get<AccountsState>(); }
  std::vector<Account> on_disk() {
    return json::parse<AccountsFile>(test::read_file(sandbox.config_dir() / "accounts.json")).value().accounts;
  }
  std::vector<test::RecordedRequest> account_requests() {
    // Counts only account traffic: the token exchange has another path and is left out, while the
    // shared list falls under the same prefix.
    std::vector<test::RecordedRequest> out;
    for (auto& r : backend.server().requests()) {
      if (r.path.rfind("/api/v1/game-accounts", 0) == 0) out.push_back(r);
    }
    return out;
  }
  // Leaves the outcome to the caller, because many of these tests expect a refusal.
  shell::Answer call(const std::string& name, const nlohmann::json& args) { return harness->call(name, args.dump()); }

  // Members are destroyed from the last to the first, so the launcher stops before the backend it
  // talks to and the folder it writes to.
  test::Sandbox sandbox;
  test::FakeBackend backend;
  std::optional<test::AppHarness> harness;
};

TEST_F(SyncCommands, MergesOwnedAndSharedAccountsOfTheGame) {
  Account local = stored("local-1", "alice");
  local.tags = {"main"};
  local.nickname = "Ally";
  // One account for each outcome: local-1 has no backend id and is matched by name, gone carries
  // an id that the backend does not list and is dropped, and bob belongs to another game.
  start({local, from_backend("gone", "old", "r-old"), stored("other-game", "bob", "river")});
  sign_in();
  auto alice = test::FakeBackend::owned_account("r-alice", "alice");
  alice["last_character_name"] = "Hero";
  backend.add_game_account(alice);
  backend.add_game_account(test::FakeBackend::owned_account("r-bob", "bob"));
  backend.add_shared_game_account(test::FakeBackend::shared_account("s1", "carol"));

  shell::Answer a = call("sync_game_accounts", {{"gameUid", kGame}});
  ASSERT_TRUE(a.ok) << a.json;
  auto result = json::parse<std::vector<Account>>(a.json).value();
  // The answer holds only the synced game's accounts, the owned ones first and the shared one
  // last.
  ASSERT_EQ(result.size(), 3u);
  // The local account is adopted by name: its id, tags and nickname stay.
  EXPECT_EQ(result[0].id, "local-1");
  EXPECT_EQ(result[0].tags, std::vector<std::string>{"main"});
  EXPECT_EQ(result[0].nickname, "Ally");
  EXPECT_EQ(result[0].game_account_id, "r-alice");
  EXPECT_EQ(result[0].web_account_id, kWeb);
  EXPECT_EQ(result[0].last_character_name, "Hero");
  // bob of another game is not adopted: a new account of this game is made.
  EXPECT_EQ(result[1].username, "bob");
  EXPECT_EQ(result[1].game_account_id, "r-bob");
  EXPECT_EQ(result[2].username, "carol");
  EXPECT_TRUE(result[2].is_shared);
  EXPECT_EQ(result[2].shared_by_web_account_id, "web-account-2");

  // Three accounts of this game and one of river make four.
  EXPECT_EQ(state().clone_account_list().size(), 4u);  // the other game's account stays
  EXPECT_FALSE(state().find_account("gone").has_value());
  EXPECT_EQ(on_disk(), state().clone_account_list());
  // Account requests carry the access token from the exchange, not the launcher JWT that sign_in()
  // stored.
  for (const auto& r : account_requests()) EXPECT_EQ(r.header("authorization"), "Bearer " + backend.access_token());

  // A second sync finds everything again by backend id and duplicates nothing.
  ASSERT_TRUE(call("sync_game_accounts", {{"gameUid", kGame}}).ok);
  EXPECT_EQ(on_disk().size(), 4u);
}

// An empty list and a failed fetch mean different things. The empty owned list drops b1 and b2,
// which came from the backend, while the failed shared fetch says nothing about the share, so it
// stays. Four stored accounts become two.
TEST_F(SyncCommands, AnEmptyOwnedListAndAFailedShareFetchKeepLocalAndSharedAccounts) {
  Account share = from_backend("share-1", "carol", "shared-s1");
  share.is_shared = true;
  share.tags = {"friend"};
  start({from_backend("b1", "u1", "r1"), stored("local", "l"), share, from_backend("b2", "u2", "r2")});
  sign_in();
  // Only the shared list fails; the owned list is still answered, with no accounts in it.
  backend.server().route("GET", "/api/v1/game-accounts/shared", test::Reply::text(500, "down"));

  test::LogCapture log;
  shell::Answer a = call("sync_game_accounts", {{"gameUid", kGame}});
  ASSERT_TRUE(a.ok) << a.json;
  auto result = json::parse<std::vector<Account>>(a.json).value();
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].id, "local");
  // Compares the whole record, so the player's tag on the share must survive too.
  EXPECT_EQ(result[1], share);
  // The failure is only logged and the sync still succeeds, unlike a failed fetch of the owned
  // list.
  EXPECT_EQ(log.messages_containing(
                   "Failed to fetch shared game accounts: Server error: HTTP 500 Internal Server Error: down")
                .size(),
            1u);
  EXPECT_EQ(on_disk().size(), 2u);
}

// A game account that the user owns and that another web account also shares with the user is
// stored twice, once owned and once shared; later syncs keep both and never match one for the
// other, so neither the owned account nor the player's marks on it are lost.
TEST_F(SyncCommands, AnOwnedAccountAlsoSharedStaysOwnedAcrossSyncs) {
  start({});
  sign_in();
  backend.add_game_account(test::FakeBackend::owned_account("ga-1", "alice"));
  auto share = test::FakeBackend::shared_account("s1", "alice");
  // Both entries now have the same name and the same game account behind them, so neither is
  // enough to tell them apart; only the shared flag is.
  share["game_account_id"] = "ga-1";
  backend.add_shared_game_account(share);

  ASSERT_TRUE(call("sync_game_accounts", {{"gameUid", kGame}}).ok);
  auto first = state().clone_account_list();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_FALSE(first[0].is_shared);
  ASSERT_TRUE(first[1].is_shared);
  // Tags the owned copy alone. If a later sync mixed up the two, the tag would be lost or turn up
  // on the share.
  ASSERT_TRUE(call("update_account_tags", {{"accountId", first[0].id}, {"tags", {"main"}}}).ok);
  first[0].tags = {"main"};

  // Two rounds, so that the second sync works on what the first one left. The exact text is
  // compared, which pins the ids and the order as well.
  for (int i = 0; i < 2; ++i) {
    shell::Answer a = call("sync_game_accounts", {{"gameUid", kGame}});
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, serialize_accounts(first));
  }
  EXPECT_EQ(json::to_compact(on_disk()), serialize_accounts(first));
}

TEST_F(SyncCommands, RefusalsChangeNothing) {
  // One account from the backend and one local account, so a refusal that still cleaned up the
  // list would show.
  const std::vector<Account> accounts{from_backend("b1", "u1", "r1"), stored("local", "l")};
  start(accounts);
  // Not signed in: no token, no request for accounts.
  shell::Answer a = call("sync_game_accounts", {{"gameUid", kGame}});
  EXPECT_EQ(a.json, test::rejection("NOT_AUTHENTICATED", "Not authenticated. Please log in first."));
  a = call("create_game_account", {{"gameUid", kGame}, {"username", "x"}});
  EXPECT_EQ(a.json, test::rejection("NOT_AUTHENTICATED", "Not authenticated. Please log in first."));
  a = call("remove_game_account", {{"gameUid", kGame}, {"accountId", "local"}});
  EXPECT_EQ(a.json, test::rejection("NOT_AUTHENTICATED", "Not authenticated. Please log in first."));
  // The refusals come before any request is sent, and the same holds below when only the web
  // account is missing.
  EXPECT_TRUE(account_requests().empty());

  sign_in(false);
  a = call("sync_game_accounts", {{"gameUid", kGame}});
  EXPECT_EQ(a.json, test::rejection("NO_WEB_ACCOUNT", "No web account ID available."));
  a = call("create_game_account", {{"gameUid", kGame}, {"username", "x"}});
  EXPECT_EQ(a.json, test::rejection("NO_WEB_ACCOUNT", "No web account ID available."));
  EXPECT_TRUE(account_requests().empty());

  sign_in();
  // The owned list cannot be replaced by a guess, so its failure ends the whole sync. The
  // rejection code follows the HTTP status: 500 gives SERVER_ERROR, and 401 further down gives
  // UNAUTHORIZED.
  backend.server().route("GET", "/api/v1/game-accounts", test::Reply::text(500, "boom"));
  a = call("sync_game_accounts", {{"gameUid", kGame}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json,
            test::rejection("SERVER_ERROR",
                            "Failed to fetch game accounts: Server error: HTTP 500 Internal Server Error: boom"));
  a = call("create_game_account", {{"gameUid", kGame}, {"username", ""}});
  EXPECT_EQ(a.json, test::rejection("BAD_REQUEST", "Failed to create game account: Bad request: username is required"));
  // The backend no longer takes the session: the page signs the player out on this code.
  backend.server().route("GET", "/api/v1/game-accounts", test::Reply::text(401, "expired"));
  a = call("sync_game_accounts", {{"gameUid", kGame}});
  EXPECT_EQ(a.json, test::rejection("UNAUTHORIZED", "Failed to fetch game accounts: Unauthorized: expired"));
  // Checked once at the end for all the refusals above, in memory and on disk.
  EXPECT_EQ(state().clone_account_list(), accounts);
  EXPECT_EQ(on_disk(), accounts);
}

TEST_F(SyncCommands, CreateStoresTheBackendsAccount) {
  start({stored("local", "l")});
  sign_in();
  // The spaces must reach both the request body and the stored record, since a username is not
  // trimmed the way a nickname is.
  shell::Answer a = call("create_game_account", {{"gameUid", kGame}, {"username", " padded "}});
  ASSERT_TRUE(a.ok) << a.json;
  auto created = json::parse<Account>(a.json).value();
  EXPECT_EQ(created.username, " padded ");
  EXPECT_EQ(created.game_uid, kGame);
  EXPECT_EQ(created.web_account_id, kWeb);
  ASSERT_TRUE(created.game_account_id.has_value());
  EXPECT_EQ(account_requests().back().body, R"({"username":" padded "})");
  EXPECT_EQ(on_disk().back(), created);

  ASSERT_TRUE(call("sync_game_accounts", {{"gameUid", kGame}}).ok);
  // The sync recognises the new account by its backend id, so there are still two, and the lookup
  // by the launcher's id below still finds it.
  EXPECT_EQ(state().clone_account_list().size(), 2u);
  EXPECT_EQ(state().find_account(created.id)->game_account_id, created.game_account_id);
}

TEST_F(SyncCommands, RemoveDeletesOnTheBackendOnlyWhatCameFromIt) {
  // The backend knows r1 only, so a deletion of r-missing is answered with not found.
  backend.add_game_account(test::FakeBackend::owned_account("r1", "u1"));
  start({from_backend("b1", "u1", "r1"), stored("local", "l"), stored("elsewhere", "e", "river"),
         from_backend("b-missing", "u9", "r-missing")});
  sign_in();

  shell::Answer a = call("remove_game_account", {{"gameUid", kGame}, {"accountId", "b1"}});
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(account_requests().back().method, "DELETE");
  // The path uses the backend's id r1, not the launcher's id b1 that was passed to the command.
  EXPECT_EQ(account_requests().back().path, "/api/v1/game-accounts/r1");
  EXPECT_TRUE(backend.game_accounts().empty());

  // Baseline for the checks below that no further request went out.
  const auto sent = account_requests().size();
  ASSERT_TRUE(call("remove_game_account", {{"gameUid", kGame}, {"accountId", "local"}}).ok);
  EXPECT_EQ(account_requests().size(), sent);

  // An account of another game is refused: its backend call would go to the wrong API.
  a = call("remove_game_account", {{"gameUid", kGame}, {"accountId", "elsewhere"}});
  EXPECT_EQ(a.json, test::rejection("ACCOUNT_NOT_FOUND", "Account elsewhere does not belong to game vizoz"));
  a = call("remove_game_account", {{"gameUid", kGame}, {"accountId", "nope"}});
  EXPECT_EQ(a.json, test::rejection("ACCOUNT_NOT_FOUND", "Account not found: nope"));
  // Since the backend refuses, the account also stays in the local list, as the last check shows.
  a = call("remove_game_account", {{"gameUid", kGame}, {"accountId", "b-missing"}});
  EXPECT_EQ(a.json, test::rejection("NOT_FOUND", "Failed to delete game account: Not found: game account not found"));
  // Of the four calls since the baseline, only the one for b-missing got as far as the backend.
  EXPECT_EQ(account_requests().size(), sent + 1);

  std::vector<std::string> left;
  for (const Account& acc : on_disk()) left.push_back(acc.id);
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(left, (std::vector<std::string>{"elsewhere", "b-missing"}));
}

}  // namespace
}  // namespace kestro::accounts
