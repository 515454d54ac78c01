/*
 * Exposes the network status record through the command table: three thin adapters, each handed
 * its NetworkState by the table under the name "state", forward to the record or to the
 * connectivity check.
 */
#include "core/session/network_commands.hpp"

#include "core/session/network_state.hpp"

namespace kestro::session {

namespace {

NetworkStatus get_network_status(NetworkState& state) { return state.status(); }

// Passes no timeout, so the default of five seconds applies.
Task<bool> check_connectivity_command(NetworkState& state) { return check_connectivity(state); }

void set_offline_mode_command(bool enabled, NetworkState& state) { state.set_offline_mode(enabled); }

}  // namespace

void register_network_commands(dispatch::CommandTable& table) {
  table.add(dispatch::task_command("get_network_status", &get_network_status, dispatch::state("state")));
  table.add(dispatch::task_command("check_connectivity", &check_connectivity_command, dispatch::state("state")));
  table.add(dispatch::task_command("set_offline_mode", &set_offline_mode_command, dispatch::arg("enabled"),
                                   dispatch::state("state")));
}

}  // namespace kestro::session
