#pragma once

// The launcher's process life: the window-event handler, the restart command and what a second
// start of the program does to the running instance.

#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/task.hpp"
#include "core/shell/command.hpp"
#include "core/shell/shell.hpp"

namespace kestro {

class App;

// Every window event; only a close request is acted on (the main window's close rule). Answers
// true to prevent the close.
bool handle_window_event(App& app, std::string_view label, WindowEventKind event);

// A second start was handed over: the main window is shown, unminimized, focused and asks for
// the user's attention; the arguments and working directory are not used.
void on_second_instance(App& app, std::vector<std::string> args, std::string cwd);

// Marks the restart in RestartState and asks the shell to restart. It never answers: the process
// ends and the launcher starts again.
Task<void> restart_app(App& app);

void register_lifecycle_commands(CommandTable& table);

}  // namespace kestro
