#include "core/instances/instance_monitors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "core/accounts/accounts_state.hpp"
#include "core/dispatch/app.hpp"
#include "core/dispatch/events.hpp"
#include "core/instances/game_process.hpp"
#include "core/instances/game_processes.hpp"
#include "core/instances/running_instances.hpp"
#include "core/log/log.hpp"
#include "core/playtime/play_session.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/io_error.hpp"
#include "core/util/time.hpp"

namespace kestro::instances {

namespace {

constexpr std::string_view kMonitorsTarget = "kestro_launcher_lib::services::launcher";

// Longer waits than this are the same as waiting forever, and stay clear of the clock's range.
constexpr std::uint64_t kLongestHandshakeSecs = 10ull * 365 * 24 * 3600;

void emit_instance_event(dispatch::App* app, dispatch::Event event, InstanceEventPayload payload) {
  if (!app) return;
  try {
    app->emit_value(event, payload);
  } catch (...) {
  }
}

// Resumes once the process has ended; the error text when the wait could not be made.
Task<Expected<void, std::string>> wait_for_exit(const GameProcess& process) {
  const int fd = ::fcntl(process.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return unexpected(util::os_error_text(errno));
  asio::posix::stream_descriptor watched(co_await asio::this_coro::executor, fd);
  boost::system::error_code ec;
  co_await watched.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(ec.message());
  co_return Expected<void, std::string>{};
}

Task<void> monitor_instance_exit(InstanceContext ctx, std::shared_ptr<GameProcess> process, ExitWatch watch) {
  auto waited = co_await wait_for_exit(*process);
  if (!waited) {
    KLOG_WARN(kMonitorsTarget, "Failed to wait for instance {} exit: {}", watch.instance_id, waited.error());
  } else if (process->adopted()) {
    // Another parent reaps a game taken back: its status never reaches this launcher.
    KLOG_INFO(kMonitorsTarget, "Instance {} exited with status unknown (taken back after a restart)",
              watch.instance_id);
  } else if (auto status = process->exit_status(); status) {
    KLOG_INFO(kMonitorsTarget, "Instance {} exited with status {}", watch.instance_id, exit_status_text(*status));
  } else {
    KLOG_WARN(kMonitorsTarget, "Failed to wait for instance {} exit: {}", watch.instance_id,
              util::os_error_text(status.error()));
  }

  if (ctx.play_sessions) {
    playtime::PlaySession session = playtime::new_play_session(watch.game_uid, watch.account_id, watch.started_at);
    playtime::end_play_session(session, util::unix_now_secs_u64());
    const std::uint64_t duration = session.duration_secs;
    co_await playtime::append_play_session(*ctx.play_sessions, std::move(session));
    if (auto saved = co_await playtime::save_play_sessions(ctx.runtime, *ctx.play_sessions); !saved) {
      KLOG_WARN(kMonitorsTarget, "Failed to save play session: {}", saved.error().display());
    } else {
      KLOG_DEBUG(kMonitorsTarget, "Recorded play session for game {} (duration: {}s)", watch.game_uid, duration);
    }
  }
  // Only what takes the instance out frees its account: after a stop the account may already
  // belong to a newer instance.
  const bool removed = unregister_instance(ctx.state, ctx.processes, watch.instance_id).has_value();
  if (removed) release_account(ctx.state, ctx.accounts, watch.account_id);
  emit_instance_event(ctx.app, dispatch::events::kInstanceExited,
                      {watch.instance_id, watch.game_uid, watch.account_id});
  // Reaped only now: until the instance was unregistered, its pid (and process group) had to
  // stay the game's.
  process->finish();
}

// Shared by the monitor's task and its cancel. Everything in it is touched on its strand only.
struct HandshakeWait {
  explicit HandshakeWait(asio::any_io_executor executor) : strand(asio::make_strand(executor)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool cancelled = false;
};

Task<void> monitor_rpc_handshake_timeout(InstanceContext ctx, std::shared_ptr<HandshakeWait> wait,
                                         std::string instance_id, std::uint64_t timeout_secs) {
  if (!wait->cancelled) {
    wait->timer.expires_after(std::chrono::seconds(std::min(timeout_secs, kLongestHandshakeSecs)));
    boost::system::error_code ec;
    co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (wait->cancelled) {
    KLOG_DEBUG(kMonitorsTarget, "RPC timeout monitor cancelled for instance {}", instance_id);
    co_return;
  }
  if (is_instance_connected(ctx.state, instance_id)) co_return;
  KLOG_WARN(kMonitorsTarget, "RPC connection timeout for instance {} after {} seconds — game process kept alive",
            instance_id, timeout_secs);
  (void)ctx.state.set_connection_status(instance_id, launch::ConnectionStatus::TimedOut);
  if (ctx.app) {
    if (auto instance = ctx.state.find_instance(instance_id)) {
      emit_instance_event(ctx.app, dispatch::events::kInstanceTimeout,
                          {instance->instance_id, instance->game_uid, instance->account_id});
    }
  }
}

}  // namespace

void start_exit_monitor(const InstanceContext& ctx, std::shared_ptr<GameProcess> process, ExitWatch watch) {
  ctx.runtime.spawn("instance exit monitor", monitor_instance_exit(ctx, std::move(process), std::move(watch)));
}

launch::HandshakeMonitor start_handshake_monitor(const InstanceContext& ctx, std::string instance_id,
                                                 std::uint64_t timeout_secs) {
  // The state keeps only a weak handle: the timer lives in the task, so nothing of the runtime
  // outlives it in the state.
  auto wait = std::make_shared<HandshakeWait>(ctx.runtime.executor());
  std::weak_ptr<HandshakeWait> handle = wait;
  auto strand = wait->strand;
  asio::co_spawn(strand, monitor_rpc_handshake_timeout(ctx, std::move(wait), std::move(instance_id), timeout_secs),
                 [](std::exception_ptr e) {
                   if (e) Runtime::report_escaped("rpc handshake monitor", e);
                 });
  launch::HandshakeMonitor monitor;
  monitor.cancel = [handle] {
    auto wait = handle.lock();
    if (!wait) return;
    asio::post(wait->strand, [wait] {
      wait->cancelled = true;
      wait->timer.cancel();
    });
  };
  return monitor;
}

}  // namespace kestro::instances
