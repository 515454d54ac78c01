/*
 * Routes each call from the UI to a command row and starts its handler, either inline or as a
 * coroutine on the runtime. Plug-in commands have their own table and pass a permission check
 * first. Handlers get the App, its state registry and the row by reference, so those must outlive
 * every running task.
 */
#include "core/dispatch/app.hpp"

#include <fmt/format.h>

#include "core/dispatch/events.hpp"
#include "core/dispatch/plugins.hpp"
#include "core/shell/restart_state.hpp"

namespace kestro::dispatch {

namespace {

// The completion of a command task. The task answers its own failures; this only sees what
// escaped it anyway.
struct CommandTaskDone {
  // Comes from the table row, which App keeps until the runtime is gone.
  std::string_view command;
  void operator()(std::exception_ptr e) const {
    if (e) Runtime::report_escaped(fmt::format("command {}", command), e);
  }
};

}  // namespace

App::App(shell::Shell& shell, shell::AppContext context, CommandTable commands, Runtime::Options runtime)
    : shell_(shell),
      context_(std::move(context)),
      commands_(std::move(commands)),
      plugins_(dispatch::build_plugin_table()),
      runtime_(runtime) {}

App::~App() { runtime_.shutdown(); }

void App::emit(const Event& event, std::string payload) { shell_.events().emit(event.name(), std::move(payload)); }

bool App::invoke_handler(shell::CommandCall& call) {
  const Command* row = nullptr;
  if (webview::is_plugin_command(call.name)) {
    // Checked before the lookup, so a refused name gets the refusal even if no such plug-in
    // command exists.
    auto allowed = context_.permissions.authorize(call.name, {call.window.label, call.window.own_page});
    if (!allowed) {
      call.reply.send(shell::Answer::reject_text(allowed.error()));
      return true;
    }
    row = plugins_.find(call.name);
  } else {
    row = commands_.find(call.name);
  }
  // The call has not been moved from yet, so dispatch can still answer it as unknown.
  if (!row) return false;
  call.reply.set_command(row->name);
  if (row->mode == CommandMode::Task) {
    // The task takes over the call and its reply; the caller must not use `call` after a true
    // result.
    asio::co_spawn(runtime_.executor(), row->handler->run_task(*this, states_, *row, std::move(call)),
                   CommandTaskDone{row->name});
  } else {
    row->handler->run_inline(*this, states_, *row, std::move(call));
  }
  return true;
}

void App::dispatch(shell::CommandCall call) {
  if (!invoke_handler(call)) answer_unknown_command(call);
}

void request_restart(App& app) {
  // The flag comes first: from here on no close request may keep the process alive.
  if (auto* restart = app.try_state<shell::RestartState>()) restart->mark_restarting();
  app.shell().restart();
}

}  // namespace kestro::dispatch
