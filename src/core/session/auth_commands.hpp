#pragma once

#include "core/dispatch/command.hpp"

namespace kestro::session {

// Adds browser_login, logout and get_auth_status to the launcher's table.
void register_auth_commands(dispatch::CommandTable& table);

}  // namespace kestro::session
