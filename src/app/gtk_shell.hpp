#pragma once

// The desktop shell: GTK 3 windows, each showing its page in a WebKit view (web_view.hpp), the
// GTK main loop as the event loop, and the system's dialogs and URL handler. Every operation may
// be called from any thread: the work crosses to the main thread through the main context, and
// a caller on another thread waits for its answer (or is told that the loop has ended).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/task.hpp"
#include "core/shell/shell.hpp"

namespace kestro::desktop {

class GtkShell final : public shell::Shell, private shell::EventSink {
 public:
  // Constructed on the main thread, which the shell then owns. `args` are the process's
  // arguments, kept for a restart.
  explicit GtkShell(std::vector<std::string> args);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  std::shared_ptr<shell::ShellWindow> window(std::string_view label) override;
  shell::ShellResult create_tray(shell::TraySpec tray_spec) override;
  bool tray_icon_shown() override;
  std::optional<std::filesystem::path> pick_folder() override;
  std::optional<std::filesystem::path> save_file(const shell::SaveDialogOptions& options) override;
  shell::ShellResult open_external(const std::string& url) override;
  shell::EventSink& events() override { return *this; }
  webview::EventListeners& event_listeners() override;
  void exit(int code) override;
  void restart() override;
  int run(const shell::AppContext& context, shell::ShellHooks hooks) override;

  // Set once restart() was asked for; the caller starts the executable again after run().
  bool restart_requested() const noexcept;

  // The runtime that reaps the helper programs the shell starts (the URL handler); set once the
  // application exists (RunOptions::on_app_built).
  void use_runtime(Runtime& runtime) noexcept;

  // For tools that measure the page (main thread, after run() created the window): `fn` runs
  // each time the page of `label` has painted its first frame; run_page_script runs an async
  // function body in that page and answers its result as JSON text.
  void when_page_painted(const std::string& label, std::function<void()> fn);
  void run_page_script(const std::string& label, const std::string& body,
                       std::function<void(Expected<std::string, std::string>)> done);

  struct Impl;

 private:
  void emit(std::string_view event, std::string payload) override;

  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::desktop
