#pragma once

#include "core/shell/command.hpp"

namespace kestro::session {

// Adds browser_login, logout and get_auth_status to the launcher's table.
void register_auth_commands(CommandTable& table);

}  // namespace kestro::session
