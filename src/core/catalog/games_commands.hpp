#pragma once

#include "core/shell/command.hpp"

namespace kestro::catalog {

// Adds the catalogue's commands to the launcher's table.
void register_games_commands(CommandTable& table);

}  // namespace kestro::catalog
