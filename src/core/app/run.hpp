#pragma once

// Start-up: everything that must exist before the first window opens, then the shell's event
// loop. The executables' main() calls run() and returns its answer.

#include <cstddef>
#include <filesystem>
#include <functional>

#include "core/shell/app_context.hpp"
#include "core/shell/shell.hpp"

namespace kestro::dispatch {
class App;
}  // namespace kestro::dispatch

namespace kestro::app {

inline constexpr std::size_t kConfigThreadStack = 8u * 1024 * 1024;

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it. Fatal when the thread
// cannot be started ("unable to create thread with 8MiB stack") or when `build` throws.
shell::AppContext build_app_context_on_config_thread(const std::function<shell::AppContext()>& build);

class FolderLocks;
struct SetupCaptures;

// What start-up attaches to the shell: the setup hook with its captures, the command dispatcher,
// the window-event handler (the main window's close rule) and the single-instance callback.
shell::ShellHooks make_shell_hooks(dispatch::App& app, const SetupCaptures& captures);

struct RunOptions {
  // Console log lines go to standard output, or to standard error for a tool whose standard
  // output is its answer.
  bool console_to_stderr = false;
  // Called once the application is built, before the event loop starts (kestro-invoke lists its
  // commands and states through it).
  std::function<void(dispatch::App&)> on_app_built;
  // The web UI's files the page is served from (the desktop executable's embedded table).
  webview::AssetTable assets;
  // Where the locks of the configuration and data folders are held once the shell has handed a
  // second start over: a caller that restarts the program keeps them past run(). None: run()
  // holds them itself.
  FolderLocks* folder_locks = nullptr;
};

// Takes the locks of the configuration and data folders, reads the settings, sets up logging, installs the
// fatal-error handling, announces the start, builds the application configuration and the
// application, and runs `shell`'s event loop with the setup hook and the command dispatcher
// attached. A process refused a lock sets up nothing of that: the shell hands it over to a
// running launcher, or it writes the refusal to standard error and ends with exit code 1.
// Answers the exit code when the loop ends.
int run(shell::Shell& shell, const RunOptions& options = {});

}  // namespace kestro::app
