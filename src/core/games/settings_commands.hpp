#pragma once

#include "core/dispatch/command.hpp"

namespace kestro::catalog {

// Adds the catalogue's commands to the launcher's table.
void register_games_commands(dispatch::CommandTable& table);

}  // namespace kestro::catalog
