#include "core/tray/tray.hpp"

#include "core/dispatch/app.hpp"
#include "core/log/log.hpp"
#include "core/settings/settings_store.hpp"
#include "core/shell/restart_state.hpp"
#include "core/tray/app_icon.hpp"

namespace kestro::tray {

namespace {

constexpr std::string_view kTrayTarget = kTrayLogTarget;

void show_unminimize_focus(shell::ShellWindow& window) {
  (void)window.show();
  (void)window.unminimize();
  (void)window.set_focus();
}

}  // namespace

std::vector<shell::TrayMenuItem> tray_menu() {
  // The separator is an ordinary disabled entry drawn as a line, so that every host shows it
  // the same way.
  return {
      {"show", "Show Kestro Launcher", true},
      {"hide", "Hide", true},
      {"sep", "───────────────", false},
      {"quit", "Quit", true},
  };
}

std::optional<shell::IconImage> load_tray_icon_image() {
  auto image = decode_icon_image(embedded_app_icon());
  if (!image) return std::nullopt;
  return std::move(*image);
}

std::string missing_tray_icon_error() { return "Missing tray icon"; }

shell::ShellResult setup_system_tray(dispatch::App& app) { return setup_system_tray(app, load_tray_icon_image()); }

shell::ShellResult setup_system_tray(dispatch::App& app, std::optional<shell::IconImage> decoded_icon) {
  shell::TraySpec tray_spec;
  tray_spec.menu = tray_menu();
  if (decoded_icon) {
    tray_spec.icon = std::move(*decoded_icon);
  } else if (const auto& fallback = app.context().default_window_icon; !fallback.rgba.empty()) {
    tray_spec.icon = fallback;
  } else {
    return unexpected(missing_tray_icon_error());
  }
  tray_spec.tooltip = kTrayTooltip;
  tray_spec.menu_on_left_click = false;
  tray_spec.click_stand_in_item = "show";
  tray_spec.on_menu = [&app](std::string_view id) { on_tray_menu_event(app, id); };
  tray_spec.on_icon = [&app](const shell::TrayIconEvent& event) { on_tray_icon_click(app, event); };
  if (auto built = app.shell().create_tray(std::move(tray_spec)); !built) return built;
  KLOG_INFO(kTrayTarget, "System tray initialized");
  return {};
}

void on_tray_menu_event(dispatch::App& app, std::string_view item_id) {
  if (item_id == "show") {
    if (auto window = app.get_main_window()) show_unminimize_focus(*window);
  } else if (item_id == "hide") {
    if (auto window = app.get_main_window()) (void)window->hide();
  } else if (item_id == "quit") {
    // Quitting is not a close request: it ends the launcher whatever minimizeToTray says.
    app.shell().exit(0);
  }
}

void on_tray_icon_click(dispatch::App& app, const shell::TrayIconEvent& event) {
  if (event.kind != shell::TrayEventKind::Click || event.button != shell::MouseButton::Left ||
      event.state != shell::ButtonState::Up)
    return;
  auto window = app.get_main_window();
  if (!window) return;
  if (auto visible = window->is_visible(); visible && *visible) {
    (void)window->set_focus();
    return;
  }
  show_unminimize_focus(*window);
}

bool on_main_window_close(dispatch::App& app) {
  if (const auto* restart = app.try_state<shell::RestartState>(); restart && restart->restarting()) {
    KLOG_DEBUG(kTrayTarget, "Close allowed - app restart in progress");
    return false;
  }
  if (settings::load_settings_or_default().minimize_to_tray) {
    // Without an icon on screen (no tray host on the desktop, or no tray at all) a hidden window
    // could be brought back by nothing but a second start: closing quits instead.
    if (!app.shell().tray_icon_shown()) {
      KLOG_DEBUG(kTrayTarget, "Window closing - no tray icon is shown to bring it back");
      return false;
    }
    if (auto window = app.get_main_window()) (void)window->hide();
    KLOG_DEBUG(kTrayTarget, "Close prevented - minimized to tray per user settings");
    return true;
  }
  KLOG_DEBUG(kTrayTarget, "Window closing - quit action per user settings");
  return false;
}

}  // namespace kestro::tray
