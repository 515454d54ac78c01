#include "core/shell/command_list.hpp"

namespace kestro {

// One line per subsystem: its register_*_commands(table), declared in its commands header.
CommandTable build_command_table() {
  CommandTable table;
  return table;
}

}  // namespace kestro
