#pragma once

// The shell's plug-in commands that the page calls ("plugin:event|listen", "plugin:window|close",
// "plugin:shell|open", "plugin:dialog|save", "plugin:process|restart", ...). They are dispatched
// like the program's own commands, from a table of their own, after the permission set of the
// calling window allowed them (App::invoke_handler). A granted name that is not in this table is
// answered as an unknown command.

#include <string_view>

#include "core/dispatch/command.hpp"

namespace kestro::dispatch {

CommandTable build_plugin_table();

// Whether the shell plug-in may hand `target` to the system's handler: `pattern` (the shell
// plug-in's open rule) matches it.
bool shell_open_allowed(std::string_view target, std::string_view pattern);

}  // namespace kestro::dispatch
