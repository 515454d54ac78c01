#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "core/runtime/runtime.hpp"

namespace kestro::test {

// Runs a task on the runtime and waits for its result on the calling (test) thread. Unlike
// Runtime::block_on it takes results that have no default value (an Expected of a response) and
// throws when the task has not finished within `limit`, a safety net only.
// The same on `ex` (the runtime's workers or one of its transfer threads).
template <class T>
T block_on(Runtime& rt, asio::any_io_executor ex, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  rt.spawn(std::move(ex), "test task", [](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p->set_value();
      } else {
        p->set_value(co_await std::move(t));
      }
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  }(std::move(task), promise));
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
  return future.get();
}

template <class T>
T block_on(Runtime& rt, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  return block_on(rt, rt.executor(), std::move(task), limit);
}

}  // namespace kestro::test
