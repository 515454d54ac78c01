/*
 * Runs the window commands the UI sends for the tray and writes the notification line to the log.
 * The three window functions each ask the app for the main window again, so a missing window ends
 * in an error text, and a shell error is passed on as it came. register_tray_commands ties the
 * functions to their command names.
 */
#include "core/tray/tray_commands.hpp"

#include "core/dispatch/app.hpp"
#include "core/log/log.hpp"
#include "core/tray/tray.hpp"

namespace kestro::tray {

namespace {

constexpr std::string_view kTrayCommandsTarget = "kestro_launcher_lib::commands::tray";
constexpr const char* kMainWindowNotFound = "Main window not found";

}  // namespace

Expected<void, std::string> minimize_to_tray(dispatch::App& app) {
  auto window = app.get_main_window();
  if (!window) return unexpected(std::string(kMainWindowNotFound));
  // The debug line is reached only after hide() succeeded, so the log never reports a failed hide.
  if (auto r = window->hide(); !r) return r;
  KLOG_DEBUG(kTrayCommandsTarget, "Window minimized to tray");
  return {};
}

Expected<void, std::string> show_from_tray(dispatch::App& app) {
  auto window = app.get_main_window();
  if (!window) return unexpected(std::string(kMainWindowNotFound));
  if (auto r = window->show(); !r) return r;
  if (auto r = window->unminimize(); !r) return r;
  if (auto r = window->set_focus(); !r) return r;
  KLOG_DEBUG(kTrayCommandsTarget, "Window shown from tray");
  return {};
}

Expected<bool, std::string> is_window_visible(dispatch::App& app) {
  auto window = app.get_main_window();
  if (!window) return unexpected(std::string(kMainWindowNotFound));
  return window->is_visible();
}

void show_tray_notification(const std::string& title, const std::string& body) {
  KLOG_INFO(kTrayLogTarget, "Notification: {} - {}", title, body);
}

void register_tray_commands(dispatch::CommandTable& table) {
  // The argument names stand in the order of the function's parameters, title before body;
  // swapping them here would swap the two texts.
  table.add(dispatch::task_command("show_tray_notification", &show_tray_notification, dispatch::arg("title"),
                                   dispatch::arg("body")));
  table.add(dispatch::task_command("minimize_to_tray", &minimize_to_tray));
  table.add(dispatch::task_command("show_from_tray", &show_from_tray));
  table.add(dispatch::task_command("is_window_visible", &is_window_visible));
}

}  // namespace kestro::tray
