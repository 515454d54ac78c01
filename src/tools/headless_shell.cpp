/*
 * Stands in for a desktop shell by keeping windows, tray, dialogs and events as plain state under
 * mutexes. Closing a window runs from the window's callback to request_close(), which consults the
 * window-event hook and may go on to end_loop(); exit() and restart() end there too. Callbacks
 * into the application are copied under the lock and called after its release, since the mutexes
 * are not recursive and a handler may call back in. The event observer is the exception: it runs
 * under emit_mu_. Where locks nest, emit_mu_ comes before the shell's mu_, and that before a
 * window's.
 */
#include "tools/headless_shell.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/app/fatal.hpp"

namespace kestro::tools {

// ---- windows ----

shell::ShellResult HeadlessWindow::record(Op op, const char* name) {
  // The caller must hold mu_. The name is stored before the failure lookup, so a call that is made
  // to fail still shows up in calls().
  calls_.emplace_back(name);
  if (const auto it = failures_.find(op); it != failures_.end()) return unexpected(it->second);
  return {};
}

// Locks, records, and applies the flag change only if no failure is set for `op`. `apply` is a
// plain function pointer, so its lambda cannot capture; operations that store an argument, such as
// set_icon(), do these steps themselves.
shell::ShellResult HeadlessWindow::change(Op op, const char* name, void (*apply)(Flags&)) {
  std::lock_guard lock(mu_);
  auto r = record(op, name);
  if (r) apply(flags_);
  return r;
}

shell::ShellResult HeadlessWindow::show() {
  return change(Op::Show, "show", [](Flags& f) { f.visible = true; });
}

shell::ShellResult HeadlessWindow::hide() {
  return change(Op::Hide, "hide", [](Flags& f) {
    f.visible = false;
    f.focused = false;
  });
}

shell::ShellResult HeadlessWindow::unminimize() {
  return change(Op::Unminimize, "unminimize", [](Flags& f) { f.minimized = false; });
}

shell::ShellResult HeadlessWindow::set_focus() {
  return change(Op::SetFocus, "set_focus", [](Flags& f) { f.focused = true; });
}

shell::ShellResult HeadlessWindow::request_user_attention(shell::AttentionKind kind) {
  std::lock_guard lock(mu_);
  auto r = record(Op::RequestAttention, "request_user_attention");
  if (r) flags_.attention = kind;
  return r;
}

Expected<bool, std::string> HeadlessWindow::is_visible() {
  std::lock_guard lock(mu_);
  auto r = record(Op::IsVisible, "is_visible");
  if (!r) return unexpected(r.error());
  return flags_.visible;
}

shell::ShellResult HeadlessWindow::set_icon(const shell::IconImage& icon) {
  std::lock_guard lock(mu_);
  auto r = record(Op::SetIcon, "set_icon");
  if (r) flags_.icon = icon;
  return r;
}

shell::ShellResult HeadlessWindow::minimize() {
  return change(Op::Minimize, "minimize", [](Flags& f) {
    f.minimized = true;
    f.focused = false;
  });
}

shell::ShellResult HeadlessWindow::maximize() {
  return change(Op::Maximize, "maximize", [](Flags& f) { f.maximized = true; });
}

shell::ShellResult HeadlessWindow::unmaximize() {
  return change(Op::Unmaximize, "unmaximize", [](Flags& f) { f.maximized = false; });
}

Expected<bool, std::string> HeadlessWindow::is_maximized() {
  std::lock_guard lock(mu_);
  auto r = record(Op::IsMaximized, "is_maximized");
  if (!r) return unexpected(r.error());
  return flags_.maximized;
}

shell::ShellResult HeadlessWindow::toggle_maximize() {
  return change(Op::ToggleMaximize, "toggle_maximize", [](Flags& f) { f.maximized = !f.maximized; });
}

shell::ShellResult HeadlessWindow::start_dragging() {
  std::lock_guard lock(mu_);
  return record(Op::StartDragging, "start_dragging");
}

// Success means the request was passed on, not that the window went: the callback's outcome is not
// reported. The local copy of the callback also outlives the window, should the callback drop its
// last reference.
shell::ShellResult HeadlessWindow::close() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (auto r = record(Op::Close, "close"); !r) return r;
    fn = on_close_;
  }
  if (fn) fn();
  return {};
}

void HeadlessWindow::on_close(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_close_ = std::move(fn);
}

HeadlessWindow::Flags HeadlessWindow::flags() const {
  std::lock_guard lock(mu_);
  return flags_;
}

// Bypasses record(), so it neither appears in calls() nor can be made to fail.
void HeadlessWindow::set_minimized(bool minimized) {
  std::lock_guard lock(mu_);
  flags_.minimized = minimized;
  if (minimized) flags_.focused = false;
}

void HeadlessWindow::fail(Op op, std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  if (error) {
    failures_[op] = std::move(*error);
  } else {
    failures_.erase(op);
  }
}

std::vector<std::string> HeadlessWindow::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// ---- shell ----

std::shared_ptr<shell::ShellWindow> HeadlessShell::window(std::string_view label) { return headless_window(label); }

// Adding a label twice returns the existing window with its flags and recorded calls intact. The
// close callback holds a bare `this`, so a window kept by a caller must not be closed after the
// shell is destroyed.
std::shared_ptr<HeadlessWindow> HeadlessShell::add_window(std::string label) {
  std::lock_guard lock(mu_);
  auto& slot = windows_[label];
  if (!slot) {
    slot = std::make_shared<HeadlessWindow>(label);
    slot->on_close([this, label] { request_close(label); });
  }
  return slot;
}

std::shared_ptr<HeadlessWindow> HeadlessShell::headless_window(std::string_view label) const {
  std::lock_guard lock(mu_);
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// Unlike request_close(), this asks no hook and does not end the loop, even when the last window
// goes.
void HeadlessShell::remove_window(std::string_view label) {
  std::lock_guard lock(mu_);
  if (const auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

bool HeadlessShell::request_close(std::string_view label) {
  std::function<bool(std::string_view, shell::WindowEventKind)> handler;
  {
    std::lock_guard lock(mu_);
    if (!windows_.contains(label)) return false;
    handler = hooks_.on_window_event;
  }
  if (handler && handler(label, shell::WindowEventKind::CloseRequested)) return false;
  bool last = false;
  {
    std::lock_guard lock(mu_);
    // Looked up again because the lock was released while the handler ran, and the window may have
    // been removed meanwhile.
    if (const auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
    last = windows_.empty();
  }
  // Called with mu_ released, as end_loop() takes it itself. If two closes both find the map
  // empty, the second call has no effect.
  if (last) end_loop(0, false);
  return true;
}

shell::ShellResult HeadlessShell::create_tray(shell::TraySpec tray_spec) {
  std::lock_guard lock(mu_);
  // A failure leaves a tray built earlier in place.
  if (tray_failure_) return unexpected(*tray_failure_);
  tray_ = std::move(tray_spec);
  return {};
}

bool HeadlessShell::tray_icon_shown() {
  std::lock_guard lock(mu_);
  return tray_.has_value() && tray_host_;
}

void HeadlessShell::set_tray_host(bool present) {
  std::lock_guard lock(mu_);
  tray_host_ = present;
}

std::optional<shell::TraySpec> HeadlessShell::tray() const {
  std::lock_guard lock(mu_);
  return tray_;
}

void HeadlessShell::fail_tray(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  tray_failure_ = std::move(error);
}

void HeadlessShell::click_tray_menu(std::string_view item_id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mu_);
    if (tray_) handler = tray_->on_menu;
  }
  if (handler) handler(item_id);
}

void HeadlessShell::click_tray_icon(const shell::TrayIconEvent& event) {
  std::function<void(const shell::TrayIconEvent&)> handler;
  {
    std::lock_guard lock(mu_);
    if (tray_) handler = tray_->on_icon;
  }
  if (handler) handler(event);
}

void HeadlessShell::second_start(std::vector<std::string> args, std::string cwd) {
  std::function<void(std::vector<std::string>, std::string)> handler;
  {
    std::lock_guard lock(mu_);
    handler = hooks_.on_second_instance;
  }
  if (handler) handler(std::move(args), std::move(cwd));
}

// An empty answer in the script is a cancel that uses up its turn: after scripting a path and then
// none, the first call gives the path, the second is cancelled, and so is each later one until
// more is scripted.
std::optional<std::filesystem::path> HeadlessShell::pick_folder() {
  std::lock_guard lock(mu_);
  if (folder_answers_.empty()) return std::nullopt;
  auto answer = std::move(folder_answers_.front());
  folder_answers_.pop_front();
  return answer;
}

void HeadlessShell::script_folder_pick(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mu_);
  folder_answers_.push_back(std::move(answer));
}

std::optional<std::filesystem::path> HeadlessShell::save_file(const shell::SaveDialogOptions& options) {
  std::lock_guard lock(mu_);
  // Recorded before the answer is looked up, so cancelled dialogs are listed too.
  save_dialogs_.push_back(options);
  if (save_answers_.empty()) return std::nullopt;
  auto answer = std::move(save_answers_.front());
  save_answers_.pop_front();
  return answer;
}

void HeadlessShell::script_save_file(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mu_);
  save_answers_.push_back(std::move(answer));
}

std::vector<shell::SaveDialogOptions> HeadlessShell::save_dialogs() const {
  std::lock_guard lock(mu_);
  return save_dialogs_;
}

shell::ShellResult HeadlessShell::open_external(const std::string& url) {
  std::lock_guard lock(mu_);
  // A URL refused here does not reach opened_urls().
  if (open_failure_) return unexpected(*open_failure_);
  opened_urls_.push_back(url);
  return {};
}

std::vector<std::string> HeadlessShell::opened_urls() const {
  std::lock_guard lock(mu_);
  return opened_urls_;
}

void HeadlessShell::fail_open_external(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  open_failure_ = std::move(error);
}

void HeadlessShell::emit(std::string_view event, std::string payload) {
  // Held until the observer returns, which keeps events in order across threads and guards
  // observer_. An observer that emits or calls observe_events() would deadlock, but it may call
  // emitted(), since mu_ is free by then.
  std::lock_guard emitting(emit_mu_);
  Event e{std::string(event), std::move(payload)};
  {
    std::lock_guard lock(mu_);
    seen_events_.insert(e.name);
    if (record_ == EventRecord::Kept || !observer_) events_.push_back(e);
  }
  // Waiters are woken before the observer runs, so wait_for_event() can return while the observer
  // is still handling that event.
  changed_.notify_all();
  if (observer_) observer_(e);
}

void HeadlessShell::observe_events(std::function<void(const Event&)> fn) {
  // Events emitted during the replay block here until `fn` is installed, so none is lost, doubled
  // or delivered ahead of the older ones.
  std::lock_guard emitting(emit_mu_);
  std::vector<Event> kept;
  {
    std::lock_guard lock(mu_);
    if (record_ == EventRecord::Kept) {
      kept = events_;
    } else {
      // Leaves events_ empty; with an observer set, emit() adds nothing more to it.
      kept.swap(events_);
    }
  }
  for (const Event& e : kept) fn(e);
  observer_ = std::move(fn);
}

std::vector<HeadlessShell::Event> HeadlessShell::emitted() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool HeadlessShell::wait_for_event(std::string_view name, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Tests the names seen since the shell was made, so an event emitted before this call satisfies
  // it at once, and a second wait for the same name does not need a second event.
  return changed_.wait_for(lock, timeout, [&] { return seen_events_.contains(name); });
}

void HeadlessShell::end_loop(int code, bool restart) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    // The first request wins: exit(3) followed by restart() keeps code 3, leaves restart_ false
    // and does not call on_exit_ again.
    if (exit_code_) return;
    exit_code_ = code;
    restart_ = restart;
    notify = on_exit_;
  }
  changed_.notify_all();
  if (notify) notify();
}

void HeadlessShell::exit(int code) { end_loop(code, false); }
void HeadlessShell::restart() { end_loop(0, true); }

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

bool HeadlessShell::restart_requested() const {
  std::lock_guard lock(mu_);
  return restart_;
}

// A callback set after the loop has ended is not called for that earlier request.
void HeadlessShell::on_exit_requested(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_exit_ = std::move(fn);
}

void HeadlessShell::attach(shell::ShellHooks hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

// The claim comes first, so a refused process returns 1 before any window exists. Windows and
// hooks are in place before setup runs, so setup can already find its windows and have its events
// handled.
int HeadlessShell::run(const shell::AppContext& context, shell::ShellHooks hooks) {
  if (hooks.claim_process) {
    if (auto claimed = hooks.claim_process(); !claimed) {
      std::fprintf(stderr, "%s\n", claimed.error().c_str());
      return 1;
    }
  }
  for (const auto& w : context.windows) add_window(w.label);
  attach(hooks);
  if (hooks.setup) {
    if (auto r = hooks.setup(); !r) app::fatal(fmt::format("Failed to setup app: {}", r.error()));
  }
  // The driver's return value is the result, whatever code exit() may have stored.
  if (driver_) return driver_(hooks);
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so an exit() made during setup ends the wait at once.
  // Emitted events share this condition variable and wake it too, hence the predicate.
  changed_.wait(lock, [&] { return exit_code_.has_value(); });
  return *exit_code_;
}

}  // namespace kestro::tools
