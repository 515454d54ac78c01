#pragma once

// The UI commands on the stored accounts and groups: listing, selection per game, pins,
// nicknames, last-character data, tags, and the player's groups. Each changing command checks
// everything it needs before it changes anything, so a refused call leaves the lists as they
// were; after a change both files are saved, and a failed save is logged at WARN ("Failed to
// persist ...: {}") without failing the command: the next successful save writes the change.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/accounts_state.hpp"
#include "core/util/expected.hpp"

namespace kestro::dispatch {
class App;
class CommandTable;
}  // namespace kestro::dispatch

namespace kestro::accounts {

inline constexpr std::string_view kAccountCommandsLogTarget = "kestro_launcher_lib::commands::accounts";

// Tags as stored: each trimmed of Unicode white space, blank ones dropped, and a tag whose full
// lower-case form equals an earlier kept tag's dropped; kept tags keep their letter case and order.
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags);
// A nickname or notes text as stored: trimmed; none when nothing is left.
std::optional<std::string> normalize_nickname(const std::optional<std::string>& text);
// Distinct tags sorted by their lower-case forms as UTF-8 bytes (exact text breaks ties).
std::vector<std::string> sorted_tags(std::vector<std::string> tags);

std::vector<Account> get_accounts(const AccountsState& state);
std::vector<Account> get_accounts_for_game(std::string_view game_uid, const AccountsState& state);
std::vector<std::string> get_tags_for_game(std::string_view game_uid, const AccountsState& state);

// Waits for the start-up load, then saves; a failure is logged as "{warning}: {PersistError}".
Task<void> save_after_change(Runtime& rt, AccountsState& state, std::string_view warning);

// Adds the account and group commands (and the backend synchronisation commands) to the table.
void register_account_commands(dispatch::CommandTable& table);

}  // namespace kestro::accounts
