#pragma once

#include "core/dispatch/command.hpp"

namespace kestro::catalog {

// Adds the news and server-status commands to the launcher's table.
void register_feed_commands(dispatch::CommandTable& table);

}  // namespace kestro::catalog
