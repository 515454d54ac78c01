#pragma once

// Keeping the stored accounts of one game in line with the backend: the merge of the owned and
// the shared game accounts of the signed-in web account, and the backend commands that create
// and delete game accounts.
//
// Classes of stored accounts for a merge of game G by web account W:
//   backend account of G: gameUid G, a webAccountId, not shared;
//   shared account of G:  shared, gameUid G;
//   local account:        no webAccountId, not shared; never removed, only adopted by user name.
// Every comparison is exact text. Each merge builds its hash indexes once, so it is linear in
// the stored and received accounts.

#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/account.hpp"
#include "core/session/api_records.hpp"

namespace kestro::accounts {

// A new account for an owned backend record: a new local id, not selected, pinned or grouped.
Account account_from_remote(const session::GameAccountResponse& remote, std::string game_uid,
                            std::string web_account_id);

// The owned step. Each record, in the server's order, is matched first by its id against the
// gameAccountId of the stored accounts of G, then by its user name against the stored accounts
// of G, shares left out; a match takes the record's user name, id, W and the last-character data the record
// carries, and keeps everything the player set; no match appends a new account. Then the
// backend accounts of G that belong to another web account or were not matched are removed.
// Accounts of other games are never matched, so a sync of one game cannot pull them in.
void merge_owned_accounts(std::vector<Account>& list, std::string_view game_uid, std::string_view web_account_id,
                          const std::vector<session::GameAccountResponse>& owned);

// The shared step: the shared accounts of G stored for W and matched by gameAccountId are
// updated, new shares appended, and the shared accounts of G that are not stored for W or no
// longer listed removed.
void merge_shared_accounts(std::vector<Account>& list, std::string_view game_uid, std::string_view web_account_id,
                           const std::vector<session::SharedGameAccountResponse>& shared);

}  // namespace kestro::accounts

namespace kestro::dispatch {
class CommandTable;
}  // namespace kestro::dispatch

namespace kestro::accounts {

// sync_game_accounts, create_game_account and remove_game_account: each obtains an access token
// for the game ("Not authenticated. Please log in first." without one) and talks to the game's
// backend one request at a time, holding no account lock while a request is in flight.
//   - A sync needs the web account id ("No web account ID available."); a failed owned list
//     ("Failed to fetch game accounts: {}") changes nothing; a failed shared list is logged and
//     leaves the stored shares as they are.
//   - A removal refuses an account of another game than the one named ("Account {} does not
//     belong to game {}"): its backend request would go to that other game's API.
void register_sync_commands(dispatch::CommandTable& table);

}  // namespace kestro::accounts
