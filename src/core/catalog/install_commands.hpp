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
// uninstall), read once the games' stored records are read at start (stored_records.hpp): the
// folder gate tells whose folder is whose by the folders the games store, and before those are
// read it would have only the folder's own records to go by, which anyone can write. The gate
// claims nothing for such work before then. The records are on disk: this never waits for the
// index, which the game list does.
Task<settings::Settings> load_settings_for_folder_work(Runtime& rt, const RepoState& state, std::string_view what);

// Adds move_game, get_uninstall_info, uninstall_game_clean and uninstall_game to the table.
void register_install_commands(dispatch::CommandTable& table);

}  // namespace kestro::catalog
