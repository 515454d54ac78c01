#pragma once

#include "core/dispatch/command.hpp"

namespace kestro::games {

// Adds the game list's commands (the list, its refresh, the new-game and pre-release answers).
void register_game_list_commands(dispatch::CommandTable& table);

}  // namespace kestro::games
