#pragma once

// The UI's tray commands: hide the main window into the tray, bring it back, ask whether it is
// visible, and the notification line.

#include <string>

#include "core/dispatch/command.hpp"
#include "core/util/expected.hpp"

namespace kestro::dispatch {
class App;
}  // namespace kestro::dispatch

namespace kestro::tray {

// "Main window not found" when there is no main window; else the shell's error text.
Expected<void, std::string> minimize_to_tray(dispatch::App& app);
// Shows, unminimizes and focuses; the first step that fails ends it with its error text.
Expected<void, std::string> show_from_tray(dispatch::App& app);
Expected<bool, std::string> is_window_visible(dispatch::App& app);
// Logs "Notification: {title} - {body}"; no system notification is shown.
void show_tray_notification(const std::string& title, const std::string& body);

void register_tray_commands(dispatch::CommandTable& table);

}  // namespace kestro::tray
