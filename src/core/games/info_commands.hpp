#pragma once

#include "core/dispatch/command.hpp"

namespace kestro::games {

// Adds the commands that read a game's live status, news and release information, and the one
// that records the player's selected game.
void register_game_info_commands(dispatch::CommandTable& table);

}  // namespace kestro::games
