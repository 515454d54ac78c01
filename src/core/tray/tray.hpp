#pragma once

// The tray icon with its menu and handlers, and the main window's close rule: closing the main
// window hides it into the tray unless the user chose to quit on close, a restart is under way,
// or no tray icon is on screen to bring the window back.
// The shell builds the icon (create_tray); everything it does is decided here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell/shell.hpp"

namespace kestro::dispatch {
class App;
}  // namespace kestro::dispatch

namespace kestro::tray {

inline constexpr std::string_view kTrayLogTarget = "kestro_launcher_lib::services::tray";
inline constexpr std::string_view kTrayTooltip = "Kestro Launcher";

// The menu entries in their order: "show", "hide", the disabled line "sep", "quit".
std::vector<shell::TrayMenuItem> tray_menu();

// The embedded application icon decoded, or none when it does not decode (the reason is dropped).
std::optional<shell::IconImage> load_tray_icon_image();

// "Missing tray icon": neither the embedded icon nor a default window icon is there.
std::string missing_tray_icon_error();

// Builds the tray with the icon from load_tray_icon_image(), else the configuration's default
// window icon; logs "System tray initialized". The error is the shell's, or the missing icon.
shell::ShellResult setup_system_tray(dispatch::App& app);
// The same with the decoded embedded icon given (none: it did not decode).
shell::ShellResult setup_system_tray(dispatch::App& app, std::optional<shell::IconImage> decoded_icon);

// A menu entry was clicked: "show" shows, unminimizes and focuses the main window, "hide" hides
// it, "quit" ends the launcher with exit code 0; any other id does nothing. Errors are ignored.
void on_tray_menu_event(dispatch::App& app, std::string_view item_id);

// A left click (on release) shows, unminimizes and focuses a hidden main window, or only focuses
// a visible one; every other event is passed over. Errors are ignored.
void on_tray_icon_click(dispatch::App& app, const shell::TrayIconEvent& event);

// A close request: true when the close is to be prevented (the main window is hidden instead,
// which needs minimizeToTray and a tray icon on screen).
bool on_main_window_close(dispatch::App& app);

}  // namespace kestro::tray
