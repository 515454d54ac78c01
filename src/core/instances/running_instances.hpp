#pragma once

// The running-instance operations the launch, the monitors and the commands share: connection
// test, unregistration, stopping, pruning, and the account-in-use test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/ordered_map.hpp"
#include "core/launch/launcher_state.hpp"
#include "core/util/expected.hpp"

namespace kestro::accounts {
class AccountsState;
}  // namespace kestro::accounts

namespace kestro::instances {

class GameProcesses;

// The instance has a session and that session completed its handshake.
bool is_instance_connected(const launch::LauncherState& state, std::string_view instance_id);

// Cancels the handshake monitor, removes the RPC session records and the registry entry, and
// forgets the process; the removed entry, or none when it was not registered.
std::optional<launch::RunningInstance> unregister_instance(launch::LauncherState& state, GameProcesses& processes,
                                                           std::string_view instance_id);

// Every instance with its connection status refreshed from the connected-session set.
std::vector<launch::RunningInstance> refresh_running_instances(launch::LauncherState& state);

// Whether an instance of the game is registered.
bool has_running_instance(const launch::LauncherState& state, std::string_view game_uid);

// Game uid -> process ids of its instances.
json::OrderedMap<std::vector<std::uint32_t>> running_games(const launch::LauncherState& state);

// Frees the account of an instance just unregistered, unless another registered instance uses it.
void release_account(const launch::LauncherState& state, accounts::AccountsState* accounts,
                     std::string_view account_id);

// Kills the instance's process tree. An ended or unknown process is no error; the error text is
// "Failed to terminate process: " and the system's reason.
Expected<void, std::string> kill_process_tree(GameProcesses& processes, std::string_view instance_id);

// Stops one instance: its process tree killed, the instance unregistered, its account freed.
// An unknown id is no error.
Expected<void, std::string> stop_instance(launch::LauncherState& state, GameProcesses& processes,
                                          accounts::AccountsState* accounts, std::string_view instance_id);

// Stops every instance (of one game, when given) registered now: the number stopped, or
// "Failed to stop {} instance(s): {}".
Expected<std::uint64_t, std::string> stop_all_instances(launch::LauncherState& state, GameProcesses& processes,
                                                        accounts::AccountsState* accounts,
                                                        const std::optional<std::string>& game_uid);

// Drops registry entries whose process has ended (told by its pidfd); frees no account, records
// nothing, emits nothing.
void prune_stale_instances(launch::LauncherState& state, GameProcesses& processes);

// Prunes, then whether a registered instance belongs to the account.
bool is_account_running(launch::LauncherState& state, GameProcesses& processes, std::string_view account_id);

}  // namespace kestro::instances
