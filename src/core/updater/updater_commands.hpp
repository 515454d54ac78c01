#pragma once

// The self-update commands of the web UI (get_update_state, reset_update_state,
// check_for_updates, download_update, install_update, download_and_install_update), their
// update-* events, and the check two seconds after start.

#include <chrono>
#include <memory>

#include "core/dispatch/command.hpp"
#include "core/runtime/task.hpp"

namespace kestro::dispatch {
class App;
}  // namespace kestro::dispatch

namespace kestro::updater {

class UpdaterState;

void register_updater_commands(dispatch::CommandTable& table);

// Once per start, after `delay`: when the setting checkUpdatesOnStart is on, asks the feed and
// stores what it found; only a newer release is told to the UI (update-available).
Task<void> check_updates_on_startup(dispatch::App& app, std::shared_ptr<UpdaterState> state,
                                    std::chrono::steady_clock::duration delay = std::chrono::seconds(2));

}  // namespace kestro::updater
