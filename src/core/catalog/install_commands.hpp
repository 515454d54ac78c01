#pragma once

// The commands that move and uninstall an installed game.

#include <string_view>

#include "core/dispatch/command.hpp"
#include "core/runtime/runtime.hpp"
#include "core/settings/settings.hpp"

namespace kestro::catalog {

class RepoState;

// The application settings read afresh for a folder command, or the built-in defaults after a
// WARN "Failed to load settings for {what}: {error}" when they cannot be read.
Task<settings::Settings> load_settings_for(Runtime& rt, std::string_view what);

// The same for work that writes or removes in a game's folder (a download, a repair, a move, an
// uninstall), read once the game list's start-up load has ended: the folder gate tells whose
// folder is whose by the folders the listed games store, and before the list is there it would
// have only the folder's own records to go by, which anyone can write. The gate claims nothing
// for such work before the load has ended.
Task<settings::Settings> load_settings_for_folder_work(Runtime& rt, const RepoState& state, std::string_view what);

// Adds move_game, get_uninstall_info, uninstall_game_clean and uninstall_game to the table.
void register_install_commands(dispatch::CommandTable& table);

}  // namespace kestro::catalog
