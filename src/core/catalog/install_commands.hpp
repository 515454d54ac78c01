#pragma once

// The commands that move and uninstall an installed game.

#include <string_view>

#include "core/dispatch/command.hpp"
#include "core/runtime/runtime.hpp"
#include "core/settings/settings.hpp"

namespace kestro::catalog {

// The application settings read afresh for a folder command, or the built-in defaults after a
// WARN "Failed to load settings for {what}: {error}" when they cannot be read.
Task<settings::Settings> load_settings_for(Runtime& rt, std::string_view what);

// Adds move_game, get_uninstall_info, uninstall_game_clean and uninstall_game to the table.
void register_install_commands(dispatch::CommandTable& table);

}  // namespace kestro::catalog
