#pragma once

namespace kestro::dispatch {
class CommandTable;
}  // namespace kestro::dispatch

namespace kestro::gamefiles {

// Adds the update queries of an installed game (check_game_update, get_install_size,
// get_update_info) to the launcher's table.
void register_update_commands(dispatch::CommandTable& table);

}  // namespace kestro::gamefiles
