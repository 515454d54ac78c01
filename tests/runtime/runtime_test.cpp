/*
 * Checks on which threads the Runtime runs its tasks and jobs, and where their failures end up.
 * Tasks run on worker threads, rt.blocking moves a job to a separate pool and then resumes the
 * task, and transfer executors keep a task on one thread. Tasks report thread ids and results
 * through promises or a shared gate, and the test thread waits on these before it compares
 * anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace kestro::runtime {
namespace {

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndTheTaskResumesOnThem) {
  Runtime rt({.workers = 2, .blocking_threads = 2});
  struct Seen {
    int value = 0;
    std::thread::id worker, value_thread, void_thread, resumed;
  };
  std::promise<Seen> done;
  // The lambda captures nothing and takes what it needs as parameters. The lambda object is gone
  // at the end of this statement, while parameters live in the coroutine frame until the task
  // ends. The two references stay valid because the test waits for done.
  rt.spawn("t", [](Runtime& rt, std::promise<Seen>& done) -> Task<void> {
    Seen seen;
    seen.worker = std::this_thread::get_id();
    auto value_job = [] { return std::make_pair(42, std::this_thread::get_id()); };
    const auto answer = co_await rt.blocking(std::move(value_job));
    seen.value = answer.first;
    seen.value_thread = answer.second;
    // A default id stands for no thread, so it reveals a job that was skipped. The variable lives
    // in the coroutine frame and lasts across the suspension while the job writes to it.
    std::thread::id ran_on;
    auto void_job = [&ran_on] { ran_on = std::this_thread::get_id(); };
    co_await rt.blocking(std::move(void_job));
    seen.void_thread = ran_on;
    seen.resumed = std::this_thread::get_id();
    done.set_value(seen);
  }(rt, done));
  const Seen seen = done.get_future().get();
  EXPECT_EQ(seen.value, 42);
  EXPECT_NE(seen.value_thread, seen.worker);
  EXPECT_NE(seen.void_thread, std::thread::id{}) << "the job without a value did not run";
  EXPECT_NE(seen.void_thread, seen.worker);
  EXPECT_NE(seen.resumed, seen.void_thread) << "the task must resume on a worker, not on the blocking thread";
}

// Blocking threads start only when every started one is busy, and never beyond the cap: the jobs
// past it wait for a free thread.
TEST(Runtime, BlockingThreadsStartOnDemandUpToTheCap) {
  Runtime rt({.workers = 2, .blocking_threads = 3});
  EXPECT_EQ(rt.blocking_threads_started(), 0u);
  // The awaiting task resumes before the pool's thread is back at its wait; a job posted in that
  // moment rightly gets a thread of its own, so each job waits for the thread to be idle again.
  const auto until_idle = [&rt] { EXPECT_TRUE(test::eventually([&rt] { return rt.blocking_threads_idle() != 0; })); };
  for (int i = 0; i < 5; ++i) {
    rt.block_on(rt.blocking([] {}));
    until_idle();
  }
  EXPECT_EQ(rt.blocking_threads_started(), 1u) << "jobs one after the other share one thread";

  // Holds jobs on their threads until the test opens it, and records how many were inside at once.
  // Jobs and test wait on the same condition variable for different conditions, so every change
  // uses notify_all; waking a single waiter could pick the wrong one.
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
      // Counted by the task after its job has returned, so a finished task has also been resumed.
      ++gate.finished;
      gate.changed.notify_all();
    }(rt, gate));
  }
  std::unique_lock lock(gate.mu);
  // Waiting releases the mutex, which lets jobs enter the gate. Of the five jobs three run and two
  // stay queued. Once the gate is open, those two pass straight through on threads already
  // started.
  gate.changed.wait(lock, [&] { return gate.running == 3; });
  EXPECT_EQ(rt.blocking_threads_started(), 3u);
  gate.open = true;
  gate.changed.notify_all();
  // The gate is destroyed before rt, so all five tasks must be done with it before the test
  // returns.
  gate.changed.wait(lock, [&] { return gate.finished == 5; });
  EXPECT_EQ(gate.most, 3);
  EXPECT_EQ(rt.blocking_threads_started(), 3u);
}

TEST(Runtime, ExceptionsReachTheAwaiterOrAreLogged) {
  test::LogCapture capture;
  Runtime rt({.workers = 1, .blocking_threads = 1});
  std::promise<std::string> caught;
  rt.spawn("awaiter", [](Runtime& rt, std::promise<std::string>& caught) -> Task<void> {
    try {
      // The return type is spelled out because a body that only throws would be deduced as void.
      // This way the job that yields a value is the one tested.
      co_await rt.blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::exception& e) {
      caught.set_value(e.what());
    }
  }(rt, caught));
  EXPECT_EQ(caught.get_future().get(), "disk gone");

  rt.spawn("broken", []() -> Task<void> {
    throw std::runtime_error("boom");
    // Not reached, but it makes the lambda a coroutine. Without it the exception would be thrown
    // here in the test, before spawn received a task.
    co_return;
  }());
  ASSERT_TRUE(capture.wait_for("Task broken failed: boom", 1));
  // The one worker goes on with the next task.
  std::promise<void> after;
  rt.spawn("next", [](std::promise<void>& after) -> Task<void> {
    after.set_value();
    co_return;
  }(after));
  after.get_future().get();
  EXPECT_EQ(capture.messages_containing("Task broken failed: boom").size(), 1u);
}

TEST(Runtime, BlockOnWaitsForTheTaskAndPassesItsFailureOn) {
  Runtime rt({.workers = 2, .blocking_threads = 1});
  const auto caller = std::this_thread::get_id();
  // After the sleep the task must be running on a thread other than the caller's, which is blocked
  // inside block_on meanwhile.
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

TEST(Runtime, TransferThreadsKeepATaskOnOneThreadAndDropItAtShutdown) {
  // Held by pointer so that the test can destroy the runtime in the middle and look at what
  // remains.
  auto rt = std::make_unique<Runtime>(Runtime::Options{.workers = 2, .blocking_threads = 2});
  const auto two = rt->transfer_executors(2);
  ASSERT_EQ(two.size(), 2u);
  // Asked again, the same threads; asked for more, the first ones and new ones.
  EXPECT_TRUE(rt->transfer_executors(1).front() == two.front());
  EXPECT_TRUE(rt->transfer_executors(3)[1] == two[1]);

  struct Seen {
    std::thread::id start, after_sleep, after_blocking, blocking;
  };
  std::promise<Seen> done;
  rt->spawn(two[1], "t", [](Runtime& rt, std::promise<Seen>& done) -> Task<void> {
    Seen seen;
    seen.start = std::this_thread::get_id();
    co_await rt.sleep(std::chrono::milliseconds(1));
    seen.after_sleep = std::this_thread::get_id();
    auto job = [] { return std::this_thread::get_id(); };
    seen.blocking = co_await rt.blocking(std::move(job));
    seen.after_blocking = std::this_thread::get_id();
    done.set_value(seen);
  }(*rt, done));
  const Seen seen = done.get_future().get();
  EXPECT_EQ(seen.after_sleep, seen.start);
  EXPECT_EQ(seen.after_blocking, seen.start);
  EXPECT_NE(seen.blocking, seen.start);

  // A task parked on a transfer thread at shutdown is ended (its frame released), not leaked.
  struct Flag {
    explicit Flag(std::shared_ptr<std::atomic<bool>> r) : released(std::move(r)) {}
    Flag(Flag&&) = default;
    ~Flag() {
      if (released) released->store(true);
    }
    std::shared_ptr<std::atomic<bool>> released;
  };
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> parked;
  rt->spawn(two[0], "parked", [](Runtime& rt, Flag flag, std::promise<void>& parked) -> Task<void> {
    parked.set_value();
    co_await rt.sleep(std::chrono::hours(1));
    (void)flag;
  }(*rt, Flag{released}, parked));
  // The task must have started before the shutdown, so that a running frame and not an unstarted
  // one is tested. Its sleep lasts an hour, so only the reset below can release the flag.
  parked.get_future().get();
  rt.reset();
  EXPECT_TRUE(released->load());
}

}  // namespace
}  // namespace kestro::runtime
