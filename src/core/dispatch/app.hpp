#pragma once

// The application: the shell it runs in, its configuration, the command table, the registry of
// managed states and the shared runtime. Command handlers may take `App&` to reach the shell
// (windows, events, exit) or the runtime.

#include <memory>
#include <string>
#include <string_view>

#include "core/dispatch/command.hpp"
#include "core/dispatch/state_registry.hpp"
#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/shell/app_context.hpp"
#include "core/shell/shell.hpp"

namespace kestro::dispatch {

class Event;  // core/dispatch/events.hpp, included where an event is named

class App {
 public:
  App(shell::Shell& shell, shell::AppContext context, CommandTable commands, Runtime::Options runtime = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Stops the runtime first: no task outlives the states it may use.
  ~App();

  shell::Shell& shell() noexcept { return shell_; }
  const shell::AppContext& context() const noexcept { return context_; }
  const CommandTable& commands() const noexcept { return commands_; }
  const CommandTable& plugin_commands() const noexcept { return plugins_; }
  StateRegistry& states() noexcept { return states_; }
  Runtime& runtime() noexcept { return runtime_; }

  template <ManagedState T>
  bool manage(T state) {
    return states_.manage(std::move(state));
  }
  template <ManagedState T>
  T* try_state() const noexcept {
    return states_.try_get<T>();
  }

  // The command dispatcher. A known name answers true: a task command is started on the runtime
  // and answered from there, an inline command runs and answers before this returns. An unknown
  // name answers false and leaves `call` untouched. A plug-in command ("plugin:NAME|CMD") is
  // first checked against the permission set for the calling window; a refused one is answered
  // "Command {} not allowed by ACL".
  bool invoke_handler(shell::CommandCall& call);
  // invoke_handler, answering an unknown name as the shell does.
  void dispatch(shell::CommandCall call);

  std::shared_ptr<shell::ShellWindow> get_window(std::string_view label) { return shell_.window(label); }
  std::shared_ptr<shell::ShellWindow> get_main_window() { return shell_.window(shell::kMainWindowLabel); }

  // Sends an event to the UI; callable from any thread. The events are the closed set of
  // core/dispatch/events.hpp.
  void emit(const Event& event, std::string payload);
  template <class T>
  void emit_value(const Event& event, const T& payload) {
    emit(event, json::to_compact(payload));
  }

 private:
  shell::Shell& shell_;
  shell::AppContext context_;
  CommandTable commands_;
  CommandTable plugins_;
  StateRegistry states_;
  Runtime runtime_;  // last: destroyed first
};

// Marks the restart in RestartState (when registered) and asks the shell to restart: the event
// loop ends and the launcher starts again.
void request_restart(App& app);

}  // namespace kestro::dispatch
