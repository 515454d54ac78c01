#pragma once

// The repair commands: repair_corrupted verifies a game deeply and repairs what it found;
// repair_specific_files repairs the files the UI names; cancel_repair, get_repair_progress and
// is_repairing read or flag a running repair.

#include "core/gamefiles/repairer.hpp"

namespace kestro::dispatch {
class CommandTable;
}  // namespace kestro::dispatch

namespace kestro::gamefiles {

void register_repair_commands(dispatch::CommandTable& table);

}  // namespace kestro::gamefiles
