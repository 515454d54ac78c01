/*
 * Makes the listing and stopping of running games callable by name through the command table. Each
 * handler only forwards to the matching function on the launch state, and registration ties its
 * parameters to call arguments or managed states.
 */
#include "core/instances/instance_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/accounts/accounts_state.hpp"
#include "core/instances/game_processes.hpp"
#include "core/instances/running_instances.hpp"
#include "core/launch/launcher_state.hpp"

namespace kestro::instances {

namespace {

std::vector<launch::RunningInstance> get_running_instances(launch::LauncherState& launcher_state) {
  return refresh_running_instances(launcher_state);
}

json::OrderedMap<std::vector<std::uint32_t>> get_running_games(launch::LauncherState& launcher_state) {
  return running_games(launcher_state);
}

// The accounts state is handed on by address because stop_instance takes a pointer; from here it
// is never null.
Expected<void, std::string> stop_instance_command(std::string instance_id, launch::LauncherState& launcher_state,
                                                  GameProcesses& processes, accounts::AccountsState& accounts) {
  return stop_instance(launcher_state, processes, &accounts, instance_id);
}

// A missing game_uid is passed on as an empty optional, not turned into an error here.
Expected<std::uint64_t, std::string> stop_all_instances_command(std::optional<std::string> game_uid,
                                                                launch::LauncherState& launcher_state,
                                                                GameProcesses& processes,
                                                                accounts::AccountsState& accounts) {
  return stop_all_instances(launcher_state, processes, &accounts, game_uid);
}

}  // namespace

void register_instance_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::state;
  // The bindings follow the order of the handler's parameters, so a change to a signature needs
  // the same change here. For stop_instance, instanceId fills the first parameter, and
  // launcherState, processes and accountsState fill the next three.
  table.add(dispatch::task_command("get_running_instances", &get_running_instances, state("launcherState")));
  table.add(dispatch::task_command("get_running_games", &get_running_games, state("launcherState")));
  table.add(dispatch::task_command("stop_instance", &stop_instance_command, arg("instanceId"), state("launcherState"),
                                   state("processes"), state("accountsState")));
  table.add(dispatch::task_command("stop_all_instances", &stop_all_instances_command, arg("gameUid"),
                                   state("launcherState"), state("processes"), state("accountsState")));
}

}  // namespace kestro::instances
