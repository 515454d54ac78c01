#pragma once

// The setup hook: turns the built application into the running launcher. It registers the
// managed states in their fixed order, starts the background start-up tasks and shows the main
// window; it runs once, on the main thread, before the UI can call any command.
//
// Adding a managed state: give the type `static constexpr std::string_view kStateName` (see
// state_registry.hpp) and, in setup_app, at the state's numbered place, build it, start its load
// task on the runtime when it has one (the task and the registered object share the data), and
// register it:
//
//   PlaySessionsState sessions;
//   app.runtime().spawn("load play sessions", load_play_sessions_task(sessions));
//   app.manage(sessions);
//
// The waits allowed here are the stored session's load (app.runtime().block_on(task)), the news
// and server-status caches, which are read from their files before they are registered, and the
// play sessions of games that ended while no launcher ran, recorded before any command can run.

#include <optional>
#include <string_view>
#include <vector>

#include "core/settings/settings_store.hpp"
#include "core/shell/shell.hpp"
#include "core/telemetry/telemetry_store.hpp"

namespace kestro::dispatch {
class App;
}  // namespace kestro::dispatch

namespace kestro::app {

// What start-up hands to the setup hook, as read at start.
struct SetupCaptures {
  // The store start-up loaded (and hooked the crash reports to); none: the hook loads it.
  std::optional<telemetry::TelemetryState> telemetry;
  bool enable_usage_metrics = false;
  bool enable_crash_reports = false;
  // Start-up read the settings file (load_settings_at_start) and logged what it found; false:
  // the hook does both.
  bool settings_read = false;
  std::optional<settings::SettingsNotice> settings_notice;
};

// The managed states' names in the order setup_app registers them (kestro-invoke --list prints
// them without starting anything).
std::vector<std::string_view> managed_state_names();

// Always succeeds: each failure inside is logged and passed over, or fatal.
shell::ShellResult setup_app(dispatch::App& app, const SetupCaptures& captures);

}  // namespace kestro::app
