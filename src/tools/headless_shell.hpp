#pragma once

// The shell without a screen, for kestro-invoke and the tests: windows are flags, the tray is a
// record of what was asked of it, dialogs answer from a script, events are recorded (or only
// passed on), and the event loop is the caller's driver (or a wait for exit).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell/shell.hpp"

namespace kestro::tools {

class HeadlessWindow final : public shell::ShellWindow {
 public:
  explicit HeadlessWindow(std::string label) : label_(std::move(label)) {}

  enum class Op : std::uint8_t {
    Show,
    Hide,
    Unminimize,
    SetFocus,
    RequestAttention,
    IsVisible,
    SetIcon,
    Minimize,
    Maximize,
    Unmaximize,
    IsMaximized,
    ToggleMaximize,
    Close,
    StartDragging
  };

  const std::string& label() const noexcept override { return label_; }
  shell::ShellResult show() override;
  shell::ShellResult hide() override;
  shell::ShellResult unminimize() override;
  shell::ShellResult set_focus() override;
  shell::ShellResult request_user_attention(shell::AttentionKind kind) override;
  Expected<bool, std::string> is_visible() override;
  shell::ShellResult set_icon(const shell::IconImage& icon) override;
  shell::ShellResult minimize() override;
  shell::ShellResult maximize() override;
  shell::ShellResult unmaximize() override;
  Expected<bool, std::string> is_maximized() override;
  shell::ShellResult toggle_maximize() override;
  shell::ShellResult close() override;
  shell::ShellResult start_dragging() override;

  // What close() does once recorded (the shell's close request).
  void on_close(std::function<void()> fn);

  struct Flags {
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    std::optional<shell::AttentionKind> attention;
    std::optional<shell::IconImage> icon;
  };
  Flags flags() const;
  // What the user did to the window outside the launcher.
  void set_minimized(bool minimized);
  // Makes every later call of `op` fail with `error` (none: succeed again).
  void fail(Op op, std::optional<std::string> error);
  // Operations in the order they were asked for, failed ones included ("show", "hide",
  // "unminimize", "set_focus", "request_user_attention", "is_visible", "set_icon", "minimize",
  // "maximize", "unmaximize", "is_maximized", "toggle_maximize", "close", "start_dragging").
  std::vector<std::string> calls() const;

 private:
  shell::ShellResult record(Op op, const char* name);
  shell::ShellResult change(Op op, const char* name, void (*apply)(Flags&));

  const std::string label_;
  mutable std::mutex mu_;
  Flags flags_;
  std::map<Op, std::string> failures_;
  std::vector<std::string> calls_;
  std::function<void()> on_close_;
};

class HeadlessShell final : public shell::Shell, private shell::EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  // The main-thread part of a headless run, called after the setup hook with the attached hooks;
  // it answers the exit code. Without one, the loop waits for exit() or restart().
  using Driver = std::function<int(const shell::ShellHooks&)>;

  // What becomes of an emitted event: kept for emitted() for the shell's whole life (the tests
  // read them afterwards), or kept only until observe_events() takes them over, after which each
  // goes to the observer alone and nothing of it stays (a tool left running for days).
  enum class EventRecord : std::uint8_t { Kept, UntilObserved };

  HeadlessShell() = default;
  explicit HeadlessShell(Driver driver, EventRecord record = EventRecord::Kept)
      : driver_(std::move(driver)), record_(record) {}

  std::shared_ptr<shell::ShellWindow> window(std::string_view label) override;
  shell::ShellResult create_tray(shell::TraySpec tray_spec) override;
  bool tray_icon_shown() override;
  std::optional<std::filesystem::path> pick_folder() override;
  std::optional<std::filesystem::path> save_file(const shell::SaveDialogOptions& options) override;
  shell::ShellResult open_external(const std::string& url) override;
  shell::EventSink& events() override { return *this; }
  webview::EventListeners& event_listeners() override { return listeners_; }
  void exit(int code) override;
  void restart() override;
  int run(const shell::AppContext& context, shell::ShellHooks hooks) override;

  // Attaches the hooks as run() does, for a test that drives the application without the loop
  // (the setup hook is not called).
  void attach(shell::ShellHooks hooks);

  // Windows: created by run() from the configuration (hidden), or by a test.
  std::shared_ptr<HeadlessWindow> add_window(std::string label);
  std::shared_ptr<HeadlessWindow> headless_window(std::string_view label) const;
  // Removes the window, as the close of a window does.
  void remove_window(std::string_view label);

  // A close request by the user: the window-event hook decides; when it does not prevent the
  // close, the window goes, and with the last window the loop ends with exit code 0. Answers
  // whether the window was closed.
  bool request_close(std::string_view label);

  // The folder picker's answers, taken in order; with none left the picker is cancelled.
  void script_folder_pick(std::optional<std::filesystem::path> answer);
  // The same for the save-file dialog; the options it was opened with are recorded.
  void script_save_file(std::optional<std::filesystem::path> answer);
  std::vector<shell::SaveDialogOptions> save_dialogs() const;

  // URLs handed to the system's handler; failing makes open_external fail.
  std::vector<std::string> opened_urls() const;
  void fail_open_external(std::optional<std::string> error);

  // The tray as built (none until create_tray succeeded); failing makes create_tray fail.
  std::optional<shell::TraySpec> tray() const;
  void fail_tray(std::optional<std::string> error);
  // Whether a tray host shows the tray once it is built (by default one does); a test changes it
  // at any time, as a desktop's tray host starts or stops.
  void set_tray_host(bool present);
  // The user clicking a tray menu entry or the icon: the handlers run on the calling thread.
  void click_tray_menu(std::string_view item_id);
  void click_tray_icon(const shell::TrayIconEvent& event);

  // A second start of the program handing its arguments and working directory over, as the
  // desktop shell's single-instance hand-over does: the hook runs on the calling thread.
  void second_start(std::vector<std::string> args, std::string cwd);

  // The events kept (EventRecord), in the order emitted.
  std::vector<Event> emitted() const;
  // Hands `fn` every event kept so far, then each later one as it is emitted, one at a time and
  // in the order emitted (from the emitting thread). `fn` must not emit.
  void observe_events(std::function<void(const Event&)> fn);
  // Waits until an event of that name has been emitted (kept or not); false after the timeout.
  bool wait_for_event(std::string_view name, std::chrono::milliseconds timeout) const;

  // Set once exit() or restart() was asked for.
  std::optional<int> exit_code() const;
  bool restart_requested() const;
  // Called (from the requesting thread) when exit() or restart() is asked for.
  void on_exit_requested(std::function<void()> fn);

 private:
  void emit(std::string_view event, std::string payload) override;
  void end_loop(int code, bool restart);

  Driver driver_;
  shell::ShellHooks hooks_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  std::deque<std::optional<std::filesystem::path>> folder_answers_;
  std::deque<std::optional<std::filesystem::path>> save_answers_;
  std::vector<shell::SaveDialogOptions> save_dialogs_;
  std::vector<std::string> opened_urls_;
  std::optional<std::string> open_failure_;
  webview::EventListeners listeners_;
  std::optional<shell::TraySpec> tray_;
  std::optional<std::string> tray_failure_;
  bool tray_host_ = true;
  const EventRecord record_ = EventRecord::Kept;
  std::vector<Event> events_;
  // The names of the events emitted so far: the core's events are a closed set.
  std::set<std::string, std::less<>> seen_events_;
  // Serialises emission, so an observer sees the events in the order they were recorded.
  std::mutex emit_mu_;
  std::function<void(const Event&)> observer_;
  std::optional<int> exit_code_;
  bool restart_ = false;
  std::function<void()> on_exit_;
};

}  // namespace kestro::tools
