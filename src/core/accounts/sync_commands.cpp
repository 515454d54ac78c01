/*
 * Carries out the account commands that need a game's backend and brings the stored accounts in
 * line with its answers. Each command obtains an access token, sends its requests, waits for the
 * stored accounts to load, changes the list inside write_accounts and then saves. A failed owned
 * list, creation or deletion returns before the local list is touched. Responses become stored
 * accounts through the merges and account_from_remote of sync.hpp, and AccountsState is the state
 * the commands share.
 */
#include <fmt/format.h>

#include "core/accounts/account_commands.hpp"
#include "core/accounts/sync.hpp"
#include "core/dispatch/app.hpp"
#include "core/dispatch/command.hpp"
#include "core/dispatch/rejection.hpp"
#include "core/log/log.hpp"
#include "core/session/api_client.hpp"
#include "core/session/auth_session.hpp"
#include "core/util/stored_text.hpp"

namespace kestro::accounts {

namespace {

using dispatch::reject;
using dispatch::Rejection;

// The page sorts these failures by their codes: no session (or an expired one) sends the player
// to sign in again; the others are shown.
namespace codes = dispatch::codes;

// Keeps the API error's own code, so the page can still sort the failure by it, and puts the
// failed step in front of the error's text.
std::unexpected<Rejection> backend_rejection(std::string_view what, const session::ApiError& error) {
  return reject(error.code(), fmt::format("{}: {}", what, error.display()));
}

// Turns the message of the stored-text check into an invalid-argument rejection. Both callers run
// it before signing in, so a bad argument costs no request.
Expected<void, Rejection> checked_text(std::string_view what, std::string_view text, std::size_t max_bytes) {
  if (auto checked = util::check_stored_text(what, text, max_bytes); !checked) {
    return reject(codes::kInvalidArgument, std::move(checked.error()));
  }
  return {};
}

// What sync and creation need from the session. Removal needs no web account id and asks for the
// token alone.
struct SignedIn {
  std::string access_token;
  std::string web_account_id;
};

// The access token for the game and the signed-in web account, or the command's rejection.
Task<Expected<SignedIn, Rejection>> signed_in(const session::AuthSession& auth, const std::string& game_uid) {
  // The order decides the answer: with neither a token nor a web account, the player is told to
  // log in, not that the web account id is missing.
  auto token = co_await session::ensure_access_token(auth, game_uid);
  if (!token) co_return reject<codes::kNotAuthenticated>();
  auto web_account = co_await auth.web_account_id();
  if (!web_account) co_return reject<codes::kNoWebAccount>();
  co_return SignedIn{std::move(*token), std::move(*web_account)};
}

Task<Expected<std::vector<Account>, Rejection>> sync_game_accounts(std::string game_uid, session::AuthSession& auth,
                                                                   AccountsState& state, session::ApiClient& api,
                                                                   dispatch::App& app) {
  if (auto checked = checked_text("game uid", game_uid, util::kStoredIdMaxBytes); !checked) {
    co_return unexpected(std::move(checked.error()));
  }
  auto who = co_await signed_in(auth, game_uid);
  if (!who) co_return unexpected(std::move(who.error()));

  // The owned list is essential: without it the merge could not tell which accounts are gone, so a
  // failure ends the command here, ahead of any write.
  auto owned = co_await api.fetch_game_accounts(game_uid, who->access_token);
  if (!owned) co_return backend_rejection("Failed to fetch game accounts", owned.error());
  auto shared = co_await api.fetch_shared_game_accounts(game_uid, who->access_token);
  if (!shared) {
    // Not an empty list: the stored shares keep the player's nicknames, tags, groups and pins.
    KLOG_WARN(kAccountCommandsLogTarget, "Failed to fetch shared game accounts: {}", shared.error().display());
  }

  // The merges match records against stored accounts, so the load must be finished. A known
  // account not yet in the list would look new and be appended under another local id.
  co_await state.wait_loaded();
  // This merge leaves shares alone and the next one changes nothing but shares, so the second can
  // be skipped without making the first incomplete.
  state.write_accounts([&](std::vector<Account>& list) {
    merge_owned_accounts(list, game_uid, who->web_account_id, owned->game_accounts);
  });
  if (shared) {
    state.write_accounts([&](std::vector<Account>& list) {
      merge_shared_accounts(list, game_uid, who->web_account_id, shared->shared_game_accounts);
    });
  }
  co_await save_after_change(app.runtime(), state, "Failed to persist accounts after sync");
  // The answer is read back from the state, not built from the responses, so it carries the local
  // ids and what the player set on matched accounts.
  co_return state.accounts_for_game(game_uid);
}

Task<Expected<Account, Rejection>> create_game_account(std::string username, std::string game_uid,
                                                       session::AuthSession& auth, AccountsState& state,
                                                       session::ApiClient& api, dispatch::App& app) {
  // Both texts are checked before the request. A refusal after it would leave an account on the
  // backend that the launcher had not recorded.
  if (auto checked = checked_text("game uid", game_uid, util::kStoredIdMaxBytes); !checked) {
    co_return unexpected(std::move(checked.error()));
  }
  if (auto checked = checked_text("user name", username, util::kStoredNameMaxBytes); !checked) {
    co_return unexpected(std::move(checked.error()));
  }
  auto who = co_await signed_in(auth, game_uid);
  if (!who) co_return unexpected(std::move(who.error()));

  // The name is moved into the request; the stored account takes its user name from the backend's
  // record instead.
  auto created = co_await api.create_remote_game_account(game_uid, who->access_token, std::move(username));
  if (!created) co_return backend_rejection("Failed to create game account", created.error());

  Account account = account_from_remote(*created, game_uid, who->web_account_id);
  co_await state.wait_loaded();
  state.write_accounts([&](std::vector<Account>& list) {
    // An entry with the same local id is replaced in place, so the list never gains a second entry
    // for it; otherwise the account goes to the end.
    for (Account& a : list) {
      if (a.id == account.id) {
        a = account;
        return;
      }
    }
    list.push_back(account);
  });
  co_await save_after_change(app.runtime(), state, "Failed to persist accounts after creation");
  co_return account;
}

Task<Expected<void, Rejection>> remove_game_account(std::string account_id, std::string game_uid,
                                                    session::AuthSession& auth, AccountsState& state,
                                                    session::ApiClient& api, dispatch::App& app) {
  auto token = co_await session::ensure_access_token(auth, game_uid);
  if (!token) co_return reject<codes::kNotAuthenticated>();

  // Looking up before the load is finished could report a stored account as not found.
  co_await state.wait_loaded();
  auto account = state.find_account(account_id);
  if (!account) co_return reject(codes::kAccountNotFound, account_not_found(account_id));
  if (account->game_uid != game_uid) {
    co_return reject(codes::kAccountNotFound,
                     fmt::format("Account {} does not belong to game {}", account_id, game_uid));
  }
  // An account without a backend id has nothing to delete remotely and goes straight to the local
  // removal. With one, the backend goes first: if it fails, the stored entry stays and the player
  // can try again.
  if (account->game_account_id) {
    auto deleted = co_await api.delete_remote_game_account(game_uid, *token, *account->game_account_id);
    if (!deleted) co_return backend_rejection("Failed to delete game account", deleted.error());
  }

  // Erases by id, not by a position found earlier, because the list may have changed while the
  // request was in flight. If the entry is already gone, nothing is erased.
  state.write_accounts(
      [&](std::vector<Account>& list) { std::erase_if(list, [&](const Account& a) { return a.id == account_id; }); });
  co_await save_after_change(app.runtime(), state, "Failed to persist accounts after removal");
  co_return Expected<void, Rejection>{};
}

}  // namespace

// The arg and state entries follow the order of each handler's parameters, so a change to a
// signature must be repeated here. The trailing App& has no entry.
void register_sync_commands(dispatch::CommandTable& table) {
  table.add(dispatch::task_command("sync_game_accounts", &sync_game_accounts, dispatch::arg("gameUid"),
                                   dispatch::state("authSession"), dispatch::state("accountsState"),
                                   dispatch::state("apiClient")));
  table.add(dispatch::task_command("create_game_account", &create_game_account, dispatch::arg("username"),
                                   dispatch::arg("gameUid"), dispatch::state("authSession"),
                                   dispatch::state("accountsState"), dispatch::state("apiClient")));
  table.add(dispatch::task_command("remove_game_account", &remove_game_account, dispatch::arg("accountId"),
                                   dispatch::arg("gameUid"), dispatch::state("authSession"),
                                   dispatch::state("accountsState"), dispatch::state("apiClient")));
}

}  // namespace kestro::accounts
