#pragma once

namespace kestro::dispatch {
class CommandTable;
}  // namespace kestro::dispatch

namespace kestro::launch {

// Adds preflight_check, launch_game and batch_launch_game to the launcher's table.
void register_play_commands(dispatch::CommandTable& table);

}  // namespace kestro::launch
