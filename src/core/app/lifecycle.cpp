#include "core/app/lifecycle.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "core/dispatch/app.hpp"
#include "core/tray/tray.hpp"

namespace kestro::app {

bool handle_window_event(dispatch::App& app, std::string_view, shell::WindowEventKind event) {
  if (event != shell::WindowEventKind::CloseRequested) return false;
  return tray::on_main_window_close(app);
}

void on_second_instance(dispatch::App& app, std::vector<std::string>, std::string) {
  auto window = app.get_main_window();
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
  (void)window->request_user_attention(shell::AttentionKind::Critical);
}

Task<void> restart_app(dispatch::App& app) {
  dispatch::request_restart(app);
  // The caller's answer would come from a process that is going away: the call stays pending
  // until the runtime drops it at shutdown.
  asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

void register_lifecycle_commands(dispatch::CommandTable& table) {
  table.add(dispatch::task_command("restart_app", &restart_app));
}

}  // namespace kestro::app
