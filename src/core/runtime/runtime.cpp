/*
 * Starts the worker threads on the shared io_context, adds single-threaded transfer contexts when
 * asked, and takes all of them down in a fixed order. Tasks enter through spawn(), and an
 * exception that leaves a task or a handler ends in report_escaped(). transfer_mu_ guards the
 * transfer loops and the stop flag, so shutdown() and transfer_executors() cannot both change the
 * list.
 */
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

// Defined before the constructor, which destroys the list of loops if it throws.
struct Runtime::TransferLoop {
  asio::io_context io{1};
  // Keeps run() from returning while the loop has nothing to do; shutdown() resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread thread;
};

Runtime::Runtime(Options options) : work_(asio::make_work_guard(io_)), blocking_pool_(options.blocking_threads) {
  // hardware_concurrency() may answer 0, which the minimum turns into 2. An explicit count is
  // taken as given, so 1 means a single worker.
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

asio::execution_context::id TransferThread::id;

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  std::vector<std::unique_ptr<TransferLoop>> loops;
  {
    std::lock_guard lock(transfer_mu_);
    // A second call, such as the destructor's after an explicit shutdown(), ends here.
    if (stopped_) return;
    stopped_ = true;
    loops.swap(transfer_loops_);
  }
  work_.reset();
  io_.stop();
  for (auto& loop : loops) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  for (auto& loop : loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  blocking_pool_.stop();
  blocking_pool_.join();
  // Dropping a context ends the tasks parked in it; the main context is still there for what they
  // release.
  loops.clear();
}

void Runtime::spawn(std::string name, Task<void> task) { spawn(io_.get_executor(), std::move(name), std::move(task)); }

void Runtime::spawn(asio::any_io_executor ex, std::string name, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) report_escaped(name, e);
  });
}

std::vector<asio::any_io_executor> Runtime::transfer_executors(unsigned n) {
  std::lock_guard lock(transfer_mu_);
  // After shutdown the caller still gets a usable list, but its one executor belongs to the
  // stopped main context, where the task will not run.
  if (stopped_) return {io_.get_executor()};
  // The list only grows until shutdown: asking for 2 and then 4 starts two more threads and gives
  // the first two again. Zero counts as 1.
  while (transfer_loops_.size() < std::max(n, 1u)) {
    auto loop = std::make_unique<TransferLoop>();
    // Added before the thread starts, so whatever runs on this context finds the marker.
    asio::use_service<TransferThread>(loop->io);
    // The thread takes the address of the io_context, which stays put on the heap when the
    // unique_ptr moves into the list.
    loop->thread = std::thread([io = &loop->io] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (...) {
          report_escaped("transfer thread", std::current_exception());
        }
      }
    });
    transfer_loops_.push_back(std::move(loop));
  }
  std::vector<asio::any_io_executor> out;
  for (unsigned i = 0; i < std::max(n, 1u); ++i) out.push_back(transfer_loops_[i]->io.get_executor());
  return out;
}

Task<void> Runtime::sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

void Runtime::set_panic_hook(PanicHook hook) noexcept { g_panic_hook.store(hook); }

// Callers are catch blocks and completion handlers, so whatever the hook or the logging throws is
// swallowed here rather than ending the thread.
void Runtime::report_escaped(const std::string& task, std::exception_ptr e) noexcept {
  try {
    if (auto hook = g_panic_hook.load()) hook(task, e);
    KLOG_ERROR(kRuntimeTarget, "Task {} failed: {}", task, describe(e));
  } catch (...) {
  }
}

}  // namespace kestro::runtime
