#pragma once

#include "core/dispatch/command.hpp"

namespace kestro::instances {

// get_running_instances, get_running_games, stop_instance, stop_all_instances.
void register_instance_commands(dispatch::CommandTable& table);

}  // namespace kestro::instances
