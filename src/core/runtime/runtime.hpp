#pragma once

// The shared asynchronous runtime: a pool of worker threads running one Boost.Asio io_context
// (command tasks, timers, background tasks, all written as coroutines returning Task<T>), and a
// separate pool for blocking work (file walks, hashing, archives, blocking network calls), whose
// threads start as the work needs them.
//
//   Task<int> f(Runtime& rt) {
//     co_await rt.sleep(std::chrono::milliseconds(100));
//     co_return co_await rt.blocking([] { return expensive(); });
//   }
//
// A coroutine lambda must not capture: its frame outlives the lambda object, so captures dangle.
// Pass what it needs as parameters instead (they are copied into the frame):
//   rt.spawn("name", [](Runtime& rt, Thing& t) -> Task<void> { ... }(rt, thing));
//
// g++ 12 destroys a capturing lambda twice when it is written inside the co_await expression
// itself; name it first:
//   auto work = [path] { return read(path); };
//   auto bytes = co_await rt.blocking(std::move(work));

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task.hpp"

namespace kestro::runtime {

// Marks a context as one of a runtime's single-threaded transfer contexts: what runs on it may
// keep per-context state that only that thread touches.
class TransferThread : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  // Made by the runtime on its transfer contexts only, which are io_contexts; elsewhere it is
  // only asked for with has_service.
  explicit TransferThread(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), io_(static_cast<asio::io_context&>(ctx)) {}
  asio::io_context& io() noexcept { return io_; }

 private:
  void shutdown() override {}
  asio::io_context& io_;
};

class Runtime {
 public:
  struct Options {
    unsigned workers = 0;            // 0: one per core, at least 2
    unsigned blocking_threads = 32;  // the most the blocking pool starts
  };

  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops both pools and joins their threads; unfinished tasks are dropped.
  ~Runtime();

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io_context() noexcept { return io_; }

  // Runs a task on the workers without waiting for it. An exception that escapes the task is
  // caught and logged at ERROR with `name` (and passed to the crash-report hook once installed);
  // it never ends the process.
  void spawn(std::string name, Task<void> task);
  // The same on `ex` (one of transfer_executors()).
  void spawn(asio::any_io_executor ex, std::string name, Task<void> task);

  // Up to `n` executors of single-threaded contexts, each its own thread, for work that keeps to
  // one thread from its request to its end: a task spawned there, its transfers and what it does
  // with their bytes run without handing over between threads. Started on first use and kept to
  // the end of the runtime; a task still there at shutdown is dropped like any other.
  std::vector<asio::any_io_executor> transfer_executors(unsigned n);

  // Runs `fn` on the blocking pool; the awaiting coroutine resumes on the workers with its result
  // or its exception.
  template <class F>
  Task<std::invoke_result_t<F>> blocking(F fn);

  // Runs a task on the workers and blocks the calling thread until it ends; its exception is
  // rethrown here. For the main thread's few waits at start-up: called on a worker it would hold
  // a thread the task may need.
  template <class T>
  T block_on(Task<T> task);

  // Threads the blocking pool has started so far.
  std::size_t blocking_threads_started() const { return blocking_pool_.threads(); }
  // Of those, the ones waiting for a job now.
  std::size_t blocking_threads_idle() const { return blocking_pool_.idle_threads(); }

  // Waits without holding a thread.
  Task<void> sleep(std::chrono::steady_clock::duration d);

  // Stops accepting work and joins the threads; called by the destructor.
  void shutdown();

  // Called with the task's name and the escaped exception, before it is logged.
  using PanicHook = void (*)(const std::string& task, std::exception_ptr);
  static void set_panic_hook(PanicHook hook) noexcept;
  static void report_escaped(const std::string& task, std::exception_ptr e) noexcept;
  // The message of an escaped exception ("unknown exception" when it is not a std::exception).
  static std::string describe(std::exception_ptr e);

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  BlockingPool blocking_pool_;
  std::vector<std::thread> workers_;
  std::mutex transfer_mu_;
  // Guarded by transfer_mu_; threads joined at shutdown, the contexts dropped after the blocking
  // pool, whose last jobs may still post into them.
  struct TransferLoop;
  std::vector<std::unique_ptr<TransferLoop>> transfer_loops_;
  bool stopped_ = false;
};

template <class F>
Task<std::invoke_result_t<F>> Runtime::blocking(F fn) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    // One hop for both kinds: a void job answers an empty value.
    auto job = [fn = std::move(fn)]() mutable {
      fn();
      return std::monostate{};
    };
    co_await blocking(std::move(job));
  } else {
    auto resume_on = co_await asio::this_coro::executor;
    // The initiation is named before the co_await (see the g++ 12 note above).
    auto initiate = [this, resume_on](auto handler, F f) {
      blocking_pool_.post([f = std::move(f), handler = std::move(handler), resume_on]() mutable {
        std::exception_ptr error;
        std::optional<R> value;
        try {
          value.emplace(f());
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(resume_on, [handler = std::move(handler), error, value = std::move(value)]() mutable {
          std::move(handler)(error, std::move(value));
        });
      });
    };
    std::optional<R> result =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<R>)>(
            std::move(initiate), asio::use_awaitable, std::move(fn));
    co_return std::move(*result);
  }
}

template <class T>
T Runtime::block_on(Task<T> task) {
  std::promise<T> done;
  auto answer = done.get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr e) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value();
      }
    });
  } else {
    asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr e, T value) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(std::move(value));
      }
    });
  }
  return answer.get();
}

}  // namespace kestro::runtime
