#pragma once

#include "core/dispatch/command.hpp"

namespace kestro::session {

// Adds get_network_status, check_connectivity and set_offline_mode to the launcher's table.
void register_network_commands(dispatch::CommandTable& table);

}  // namespace kestro::session
