#pragma once

// The launcher's command table, made from the registration function of every subsystem.

#include "core/dispatch/command.hpp"

namespace kestro::app {

dispatch::CommandTable build_command_table();

}  // namespace kestro::app
