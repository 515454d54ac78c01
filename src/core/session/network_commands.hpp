#pragma once

#include "core/shell/command.hpp"

namespace kestro::session {

// Adds get_network_status, check_connectivity and set_offline_mode to the launcher's table.
void register_network_commands(CommandTable& table);

}  // namespace kestro::session
