#include "core/runtime/runtime.hpp"

#include <atomic>

#include "core/log/log.hpp"

namespace kestro::runtime {

namespace {
constexpr std::string_view kRuntimeTarget = "kestro_launcher_lib::runtime";
std::atomic<Runtime::PanicHook> g_panic_hook{nullptr};
}  // namespace

std::string Runtime::describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

Runtime::Runtime(Options options) : work_(asio::make_work_guard(io_)), blocking_pool_(options.blocking_threads) {
  unsigned n = options.workers ? options.workers : std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A completion handler outside any task threw; keep the worker alive.
          report_escaped("runtime worker", std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_pool_.stop();
  blocking_pool_.join();
}

void Runtime::spawn(std::string name, Task<void> task) {
  asio::co_spawn(io_, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) report_escaped(name, e);
  });
}

Task<void> Runtime::sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

void Runtime::set_panic_hook(PanicHook hook) noexcept { g_panic_hook.store(hook); }

void Runtime::report_escaped(const std::string& task, std::exception_ptr e) noexcept {
  try {
    if (auto hook = g_panic_hook.load()) hook(task, e);
    KLOG_ERROR(kRuntimeTarget, "Task {} failed: {}", task, describe(e));
  } catch (...) {
  }
}

}  // namespace kestro::runtime
