#pragma once

// The page of one window: a WebKit view that serves the app's embedded files through the app's
// own scheme and local files through the local-file scheme, carries the bridge between the page
// and the command dispatcher, delivers native events to the page's subscriptions and keeps the
// page on the app's own origin. The files the page itself makes (its blob: URLs) are the only
// downloads, saved where the user chooses. Used on the main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/dispatch/command.hpp"
#include "core/dispatch/rejection.hpp"
#include "core/shell/app_context.hpp"
#include "core/shell/shell.hpp"
#include "core/util/expected.hpp"
#include "core/webview/events.hpp"

// GTK's own names for its structs.
using GtkWidget = struct _GtkWidget;  // NOLINT(readability-identifier-naming)
using GtkWindow = struct _GtkWindow;  // NOLINT(readability-identifier-naming)

namespace kestro::desktop {

inline constexpr std::string_view kAppScheme = "kestro";
inline constexpr std::string_view kAppOrigin = "kestro://localhost";

struct WebViewHost {
  const shell::AppContext* context = nullptr;
  const shell::WindowConfig* window = nullptr;
  webview::EventListeners* listeners = nullptr;
  // Dispatches one call from the page (main thread); the call is answered through its reply.
  std::function<void(shell::CommandCall)> dispatch;
  // Hands a URL to the system's handler (link clicks that leave the app).
  std::function<void(const std::string& url)> open_external;
  // Asks where to save a file the page hands over as a download (main thread); `done` gets the
  // path the user chose, or none when they cancelled.
  std::function<void(const shell::SaveDialogOptions&, std::function<void(std::optional<std::filesystem::path>)> done)>
      choose_save_path;
  // Tells the page that a file it handed over was not saved where the user chose: refused there
  // (settings/export_guard.hpp) or failed. Called on the main thread, also once the view is gone
  // (a save may end after its window closed).
  std::function<void(const dispatch::Rejection&)> tell_not_saved;
};

class WebView {
 public:
  // Creates the view inside `window` and starts loading the window's page.
  WebView(GtkWindow* window, WebViewHost host);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  GtkWidget* widget() const noexcept;

  // Sends an event to the page's subscriptions of that name (main thread).
  void deliver(std::string_view event, const std::string& payload);

  // Starts moving the window with the button the user pressed last on the page.
  bool begin_move_drag();

  // Runs an async function body in the page and answers its result as JSON text (benchmarks).
  void run_script(const std::string& body, std::function<void(Expected<std::string, std::string>)> done);
  // Called once each time the page has painted its first frame.
  void on_first_paint(std::function<void()> fn);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::desktop
