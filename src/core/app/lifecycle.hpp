#pragma once

// The launcher's process life: the window-event handler, the restart command and what a second
// start of the program does to the running instance.

#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch/command.hpp"
#include "core/runtime/task.hpp"
#include "core/shell/shell.hpp"

namespace kestro::dispatch {
class App;
}  // namespace kestro::dispatch

namespace kestro::app {

// Every window event; only a close request is acted on (the main window's close rule). Answers
// true to prevent the close.
bool handle_window_event(dispatch::App& app, std::string_view label, shell::WindowEventKind event);

// A second start was handed over: the main window is shown, unminimized, focused and asks for
// the user's attention; the arguments and working directory are not used.
void on_second_instance(dispatch::App& app, std::vector<std::string> args, std::string cwd);

// Marks the restart in RestartState and asks the shell to restart. It never answers: the process
// ends and the launcher starts again.
Task<void> restart_app(dispatch::App& app);

void register_lifecycle_commands(dispatch::CommandTable& table);

}  // namespace kestro::app
