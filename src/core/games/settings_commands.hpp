#pragma once

#include "core/dispatch/command.hpp"

namespace kestro::games {

// Adds the per-game setting commands and get_asset_path to the launcher's table.
void register_games_commands(dispatch::CommandTable& table);

}  // namespace kestro::games
