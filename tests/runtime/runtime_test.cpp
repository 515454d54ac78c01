#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/runtime/runtime.hpp"
#include "support/log_capture.hpp"

namespace kestro {
namespace {

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndReturnsItsValue) {
  Runtime rt({.workers = 2, .blocking_threads = 2});
  std::promise<std::pair<int, bool>> done;
  rt.spawn("t", [](Runtime& rt, std::promise<std::pair<int, bool>>& done) -> Task<void> {
    const auto worker = std::this_thread::get_id();
    const int v = co_await rt.blocking([worker] { return std::this_thread::get_id() != worker ? 42 : -1; });
    co_await rt.blocking([] {});
    done.set_value({v, true});
  }(rt, done));
  auto result = done.get_future().get();
  EXPECT_EQ(result.first, 42);
}

// Blocking threads start only when every started one is busy, and never beyond the cap: the jobs
// past it wait for a free thread.
TEST(Runtime, BlockingThreadsStartOnDemandUpToTheCap) {
  Runtime rt({.workers = 2, .blocking_threads = 3});
  EXPECT_EQ(rt.blocking_threads_started(), 0u);
  for (int i = 0; i < 5; ++i) rt.block_on(rt.blocking([] {}));
  EXPECT_EQ(rt.blocking_threads_started(), 1u) << "jobs one after the other share one thread";

  struct Gate {
    std::mutex mu;
    std::condition_variable changed;
    int running = 0, most = 0, finished = 0;
    bool open = false;
    void hold() {
      std::unique_lock lock(mu);
      most = std::max(most, ++running);
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
      --running;
    }
  } gate;
  for (int i = 0; i < 5; ++i) {
    rt.spawn("held", [](Runtime& rt, Gate& gate) -> Task<void> {
      auto job = [&gate] { gate.hold(); };
      co_await rt.blocking(std::move(job));
      std::lock_guard lock(gate.mu);
      ++gate.finished;
      gate.changed.notify_all();
    }(rt, gate));
  }
  std::unique_lock lock(gate.mu);
  gate.changed.wait(lock, [&] { return gate.running == 3; });
  EXPECT_EQ(rt.blocking_threads_started(), 3u);
  gate.open = true;
  gate.changed.notify_all();
  gate.changed.wait(lock, [&] { return gate.finished == 5; });
  EXPECT_EQ(gate.most, 3);
  EXPECT_EQ(rt.blocking_threads_started(), 3u);
}

TEST(Runtime, ExceptionsReachTheAwaiterOrAreLogged) {
  test::LogCapture capture;
  Runtime rt({.workers = 2, .blocking_threads = 1});
  std::promise<std::string> caught;
  rt.spawn("awaiter", [](Runtime& rt, std::promise<std::string>& caught) -> Task<void> {
    try {
      co_await rt.blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::exception& e) {
      caught.set_value(e.what());
    }
  }(rt, caught));
  EXPECT_EQ(caught.get_future().get(), "disk gone");

  std::promise<void> after;
  rt.spawn("broken", []() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  rt.spawn("next", [](Runtime& rt, std::promise<void>& after) -> Task<void> {
    co_await rt.sleep(std::chrono::milliseconds(20));
    after.set_value();
  }(rt, after));
  after.get_future().get();
  EXPECT_EQ(capture.messages_containing("Task broken failed: boom").size(), 1u);
}

TEST(Runtime, BlockOnWaitsForTheTaskAndPassesItsFailureOn) {
  Runtime rt({.workers = 2, .blocking_threads = 1});
  const auto caller = std::this_thread::get_id();
  const bool elsewhere = rt.block_on([](Runtime& rt, std::thread::id caller) -> Task<bool> {
    co_await rt.sleep(std::chrono::milliseconds(1));
    co_return std::this_thread::get_id() != caller;
  }(rt, caller));
  EXPECT_TRUE(elsewhere);
  EXPECT_THROW(rt.block_on([]() -> Task<void> {
    throw std::runtime_error("session file unreadable");
    co_return;
  }()),
               std::runtime_error);
}

}  // namespace
}  // namespace kestro
