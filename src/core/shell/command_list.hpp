#pragma once

// The launcher's command table, made from the registration function of every subsystem.

#include "core/shell/command.hpp"

namespace kestro {

CommandTable build_command_table();

}  // namespace kestro
