#pragma once

// The desktop shell as the core sees it: windows found by label, the tray, dialogs, events to the
// UI, exit and restart, and the event loop that drives the setup hook and the command dispatcher.
// Two implementations: the GTK shell of the desktop executable and the headless shell of
// kestro-invoke and the tests. Every operation may be called from any thread unless it says
// otherwise; a failed operation answers the shell's error text.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell/app_context.hpp"
#include "core/shell/call.hpp"
#include "core/util/expected.hpp"
#include "core/webview/events.hpp"

namespace kestro::shell {

using ShellResult = Expected<void, std::string>;

enum class AttentionKind : std::uint8_t { Critical, Informational };

class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual const std::string& label() const noexcept = 0;
  virtual ShellResult show() = 0;
  virtual ShellResult hide() = 0;
  virtual ShellResult unminimize() = 0;
  virtual ShellResult set_focus() = 0;
  virtual ShellResult request_user_attention(AttentionKind kind) = 0;
  virtual Expected<bool, std::string> is_visible() = 0;
  virtual ShellResult set_icon(const IconImage& icon) = 0;
  virtual ShellResult minimize() = 0;
  virtual ShellResult maximize() = 0;
  virtual ShellResult unmaximize() = 0;
  virtual Expected<bool, std::string> is_maximized() = 0;
  // Maximizes a window that is not, unmaximizes one that is.
  virtual ShellResult toggle_maximize() = 0;
  // A close request, as by the user: the window-event hook may prevent it.
  virtual ShellResult close() = 0;
  // Moves the window with the pointer while the button pressed on the page stays down.
  virtual ShellResult start_dragging() = 0;
};

// The save-file dialog's settings, as the page gives them.
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct SaveDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<DialogFilter> filters;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class TrayEventKind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton : std::uint8_t { Left, Right, Middle };
enum class ButtonState : std::uint8_t { Up, Down };

struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
  double x = 0;
  double y = 0;
};

// The tray icon with its menu; its handlers run on the main thread.
struct TraySpec {
  IconImage icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
  // For a platform tray that delivers no click on the icon (a click only opens the menu): the id
  // of the entry that a secondary click (the middle button) activates instead, so that what a
  // click does stays within reach. Empty: none.
  std::string click_stand_in_item;
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

// Named events to the web UI. `payload` is compact JSON text.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string payload) = 0;
};

enum class WindowEventKind : std::uint8_t { CloseRequested };

// What the core attaches to the shell before its event loop starts.
struct ShellHooks {
  // Run once this process is the one instance (a second start has been handed over and ended
  // before it), ahead of the windows and the setup hook: it claims what the process must hold
  // alone. An error is written to standard error and the run answers exit code 1.
  std::function<ShellResult()> claim_process;
  // The setup hook, run once on the main thread when the loop is ready, before any command.
  // An error ends start-up ("Failed to setup app: {}").
  std::function<ShellResult()> setup;
  // The command dispatcher: false when the name is unknown (the shell then answers the call).
  std::function<bool(CommandCall&)> invoke_handler;
  // Window events on the main thread; answers true to prevent a requested close.
  std::function<bool(std::string_view label, WindowEventKind event)> on_window_event;
  // A second start of the program handed over to this instance, with that start's command-line
  // arguments and working directory; on the main thread.
  std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // The window with this label, or null.
  virtual std::shared_ptr<ShellWindow> window(std::string_view label) = 0;

  // Builds the tray icon; it lives until the process ends.
  virtual ShellResult create_tray(TraySpec tray_spec) = 0;
  // Whether the tray icon is on screen now: built, and shown by a tray host of the desktop.
  // It changes while the launcher runs, as a tray host starts or stops.
  virtual bool tray_icon_shown() = 0;

  // The folder picker with its defaults. Blocks the calling thread (never the main thread) until
  // the dialog closes; none when it was cancelled.
  virtual std::optional<std::filesystem::path> pick_folder() = 0;
  // The save-file dialog, with the same blocking rule; none when it was cancelled.
  virtual std::optional<std::filesystem::path> save_file(const SaveDialogOptions& options) = 0;

  // Hands a URL to the system's default handler (the browser, the mail program).
  virtual ShellResult open_external(const std::string& url) = 0;

  virtual EventSink& events() = 0;
  // The page's event subscriptions; events() delivers to them.
  virtual webview::EventListeners& event_listeners() = 0;

  // End the event loop: exit with `code`, or restart the executable.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;

  // Creates the configured windows, runs the event loop on the calling (main) thread, calls the
  // setup hook once it is ready and then serves calls and window events until exit. Answers the
  // process's exit code.
  virtual int run(const AppContext& context, ShellHooks hooks) = 0;
};

}  // namespace kestro::shell
