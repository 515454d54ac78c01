/*
 * Answers questions about the registered instances and takes them out again when they are stopped
 * or found dead. The instances live in LauncherState and their processes in GameProcesses, joined
 * by instance id, and unregister_instance clears both. Stopping goes in a fixed order: kill the
 * process tree, unregister, then free the account. A failed kill ends that sequence early, so the
 * instance stays registered and its account stays in use.
 */
#include "core/instances/running_instances.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/accounts/accounts_state.hpp"
#include "core/instances/game_processes.hpp"
#include "core/log/log.hpp"
#include "core/util/io_error.hpp"

namespace kestro::instances {

namespace {

constexpr std::string_view kRunningInstancesTarget = "kestro_launcher_lib::services::launcher";

}  // namespace

// Unregister the ended instance before calling this: one that is still in the registry counts as a
// running game of the account and keeps the mark set.
void release_account(const launch::LauncherState& state, accounts::AccountsState* accounts,
                     std::string_view account_id) {
  if (!accounts) return;
  // The user may have started the account again while its last game was going: that newer game
  // keeps it. Looked at and written under the registry's lock: a launch registers its instance
  // before it marks the account again, so a newer game is either seen here or marks it after.
  state.read_instances([&](const auto& map) {
    const bool still_running =
        std::ranges::any_of(map, [&](const auto& entry) { return entry.second.account_id == account_id; });
    if (!still_running) (void)accounts->set_account_in_use(account_id, false);
  });
}

// False as well when the instance has no RPC session, as with one taken back after a restart.
bool is_instance_connected(const launch::LauncherState& state, std::string_view instance_id) {
  const auto session = state.instance_session(instance_id);
  return session && state.is_session_connected(*session);
}

// A stop and the exit monitor may both get here for the same instance. The returned value tells
// the caller whether its own call took the instance out; the exit monitor frees the account only
// then.
std::optional<launch::RunningInstance> unregister_instance(launch::LauncherState& state, GameProcesses& processes,
                                                           std::string_view instance_id) {
  state.cancel_timeout_monitor(instance_id);
  state.remove_rpc_session(instance_id);
  auto removed = state.remove_instance(instance_id);
  processes.remove(instance_id);
  // Saved after both removals, so that the store is written without the instance; a call that
  // removed nothing skips the write.
  if (removed) processes.save_registry();
  return removed;
}

std::vector<launch::RunningInstance> refresh_running_instances(launch::LauncherState& state) {
  std::vector<std::string> ids;
  state.read_instances([&](const auto& map) {
    ids.reserve(map.size());
    for (const auto& [id, instance] : map) ids.push_back(id);
  });
  for (const std::string& id : ids) {
    const bool connected = is_instance_connected(state, id);
    state.write_instances([&](auto& map) {
      // The ids were collected under an earlier lock, so the instance may have been removed since.
      const auto it = map.find(id);
      if (it == map.end()) return;
      auto& status = it->second.connection_status;
      if (connected) {
        // Only Connected falls back to Disconnected. A TimedOut instance without a connection
        // stays TimedOut, but becomes Connected if its game connects late.
        status = launch::ConnectionStatus::Connected;
      } else if (status == launch::ConnectionStatus::Connected) {
        status = launch::ConnectionStatus::Disconnected;
      }
    });
  }
  return state.instances();
}

bool has_running_instance(const launch::LauncherState& state, std::string_view game_uid) {
  return state.read_instances([&](const auto& map) {
    return std::any_of(map.begin(), map.end(), [&](const auto& entry) { return entry.second.game_uid == game_uid; });
  });
}

// Groups the pids by game: instances of g1, g2 and g1 with pids 10, 11 and 12 give g1 [10, 12] and
// g2 [11].
json::OrderedMap<std::vector<std::uint32_t>> running_games(const launch::LauncherState& state) {
  json::OrderedMap<std::vector<std::uint32_t>> out;
  state.read_instances([&](const auto& map) {
    for (const auto& [id, instance] : map) {
      auto* pids = out.find(instance.game_uid);
      if (!pids) {
        out.insert_or_assign(instance.game_uid, {});
        pids = out.find(instance.game_uid);
      }
      pids->push_back(instance.pid);
    }
  });
  return out;
}

Expected<void, std::string> kill_process_tree(GameProcesses& processes, std::string_view instance_id) {
  const auto process = processes.find(instance_id);
  // No process under this id counts as success, so that a stop can go on to unregister the
  // instance.
  if (!process) return {};
  if (auto killed = process->kill_tree(); !killed) {
    return unexpected(fmt::format("Failed to terminate process: {}", util::os_error_text(killed.error())));
  }
  return {};
}

Expected<void, std::string> stop_instance(launch::LauncherState& state, GameProcesses& processes,
                                          accounts::AccountsState* accounts, std::string_view instance_id) {
  KLOG_INFO(kRunningInstancesTarget, "Stopping instance {}", instance_id);
  const auto instance = state.find_instance(instance_id);
  // An unknown or already removed instance counts as stopped.
  if (!instance) return {};
  if (auto killed = kill_process_tree(processes, instance_id); !killed) {
    KLOG_WARN(kRunningInstancesTarget, "Failed to terminate instance {} (PID {}): {}", instance_id, instance->pid,
              killed.error());
    return unexpected(std::move(killed.error()));
  }
  // Freed here even when the exit monitor took the instance out first, so that the account is free
  // once the stop answers; a newer game of the account keeps it (release_account).
  (void)unregister_instance(state, processes, instance_id);
  release_account(state, accounts, instance->account_id);
  KLOG_INFO(kRunningInstancesTarget, "Stopped instance {} (PID: {}, account: {})", instance_id, instance->pid,
            instance->account_id);
  return {};
}

// Without game_uid every registered instance is chosen. One failed kill doesn't end the loop, but
// it turns the whole answer into an error: of three instances with one failing, two are stopped
// and unregistered, and the caller gets "Failed to stop 1 instance(s)" rather than the count 2.
Expected<std::uint64_t, std::string> stop_all_instances(launch::LauncherState& state, GameProcesses& processes,
                                                        accounts::AccountsState* accounts,
                                                        const std::optional<std::string>& game_uid) {
  std::vector<launch::RunningInstance> chosen = state.instances();
  if (game_uid) std::erase_if(chosen, [&](const launch::RunningInstance& i) { return i.game_uid != *game_uid; });
  std::uint64_t stopped = 0;
  std::vector<std::string> errors;
  for (const auto& instance : chosen) {
    if (auto killed = kill_process_tree(processes, instance.instance_id); !killed) {
      KLOG_WARN(kRunningInstancesTarget, "Failed to terminate instance {} (PID {}): {}", instance.instance_id,
                instance.pid, killed.error());
      errors.push_back(std::move(killed.error()));
      continue;
    }
    // As in stop_instance.
    (void)unregister_instance(state, processes, instance.instance_id);
    // When two chosen instances share an account, the first pass leaves it in use because the
    // second is still registered; the second pass frees it.
    release_account(state, accounts, instance.account_id);
    ++stopped;
  }
  if (!errors.empty()) {
    return unexpected(fmt::format("Failed to stop {} instance(s): {}", errors.size(), fmt::join(errors, "; ")));
  }
  return stopped;
}

void prune_stale_instances(launch::LauncherState& state, GameProcesses& processes) {
  // Copied out first, because unregister_instance changes the map that would otherwise be walked
  // here.
  std::vector<std::pair<std::string, std::uint32_t>> registered;
  state.read_instances([&](const auto& map) {
    for (const auto& [id, instance] : map) registered.emplace_back(id, instance.pid);
  });
  for (const auto& [id, pid] : registered) {
    // A pid of 0 is treated as stale without asking for the process.
    if (pid != 0 && processes.running(id)) continue;
    KLOG_EVENT(log::Level::Debug, kRunningInstancesTarget, ({{"instance_id", id}, {"pid", fmt::to_string(pid)}}),
               "stale_instance_pruned");
    (void)unregister_instance(state, processes, id);
  }
}

// More than a query: it first drops instances whose process has ended, so that a dead game the
// exit monitor hasn't handled yet doesn't count, and this may rewrite the store.
bool is_account_running(launch::LauncherState& state, GameProcesses& processes, std::string_view account_id) {
  prune_stale_instances(state, processes);
  return state.read_instances([&](const auto& map) {
    for (const auto& [id, instance] : map) {
      if (instance.account_id == account_id) return true;
    }
    return false;
  });
}

}  // namespace kestro::instances
