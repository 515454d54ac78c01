#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string_view>

#include "core/runtime/runtime.hpp"
#include "support/wait_limits.hpp"

namespace kestro::test {

// The result of work another thread does for the test (a task, a command's answer), once it is
// there. `limit` is a safety net: work that has not ended within it fails the test with the
// limit's name, and the wait then goes on until it ends, so that nothing it uses (the test's
// objects, a server of the test, the runtime) goes away under it. Work that never ends leaves the
// test to its time limit in CTest, which names it. `what` names the awaited thing in the failure.
template <class T>
T result_of(std::future<T>& pending, const WaitLimit& limit = kTaskWait, std::string_view what = "the task's end") {
  if (pending.wait_for(limit.limit) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not come within the " << limit.name << " of "
                  << std::chrono::duration<double>(limit.limit).count() << " s; waiting for it";
    pending.wait();
  }
  return pending.get();
}

// Runs a task on the runtime and waits for its result on the calling (test) thread, as
// result_of waits. Unlike Runtime::block_on it takes results that have no default value (an
// Expected of a response).
// The same on `ex` (the runtime's workers or one of its transfer threads).
template <class T>
T block_on(Runtime& rt, asio::any_io_executor ex, Task<T> task, const WaitLimit& limit = kTaskWait) {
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
  return result_of(future, limit);
}

template <class T>
T block_on(Runtime& rt, Task<T> task, const WaitLimit& limit = kTaskWait) {
  return block_on(rt, rt.executor(), std::move(task), limit);
}

}  // namespace kestro::test
