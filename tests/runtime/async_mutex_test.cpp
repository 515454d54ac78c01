#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <vector>

#include "core/runtime/async_mutex.hpp"

namespace kestro::runtime {
namespace {

struct Shared {
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> entered{0};
  std::atomic<bool> overlapped{false};
};

Task<void> hold_for_a_while(Runtime& rt, Shared& s) {
  auto guard = co_await s.mutex.lock();
  if (s.inside.fetch_add(1) != 0) s.overlapped = true;
  ++s.entered;
  // Suspend while holding the lock: the task may resume on another worker thread.
  co_await rt.sleep(std::chrono::milliseconds(1));
  co_await rt.blocking([] {});
  s.inside.fetch_sub(1);
}

TEST(AsyncMutex, WaitersSuspendWithoutBlockingWorkersAndNeverOverlap) {
  Runtime rt({.workers = 2, .blocking_threads = 2});
  Shared s;
  auto held = s.mutex.try_lock();
  ASSERT_TRUE(held.owns_lock());
  EXPECT_FALSE(s.mutex.try_lock().owns_lock());

  std::vector<std::future<void>> done;
  for (int i = 0; i < 20; ++i)
    done.push_back(asio::co_spawn(rt.io_context(), hold_for_a_while(rt, s), asio::use_future));
  // Twenty waiters on two workers: other work still runs.
  auto other = asio::co_spawn(
      rt.io_context(), [](Runtime& rt) -> Task<int> { co_return co_await rt.blocking([] { return 7; }); }(rt),
      asio::use_future);
  EXPECT_EQ(other.get(), 7);
  EXPECT_EQ(s.entered.load(), 0);

  held.release();
  for (auto& f : done) f.get();
  EXPECT_EQ(s.entered.load(), 20);
  EXPECT_FALSE(s.overlapped.load());
  EXPECT_TRUE(s.mutex.try_lock().owns_lock());
}

Task<void> enter(AsyncMutex& mutex, bool& entered, bool& ended) {
  struct OnEnd {
    bool& flag;
    ~OnEnd() { flag = true; }
  } on_end{ended};
  auto guard = co_await mutex.lock();
  entered = true;
}

// A state that holds a mutex is destroyed after the runtime: a call still waiting on a context
// that has gone ends with that context, and the lock passes over it to the next waiter.
TEST(AsyncMutex, AWaiterEndsWithItsContextAndTheLockPassesOverIt) {
  auto mutex = std::make_unique<AsyncMutex>();
  auto held = mutex->try_lock();
  bool gone_entered = false, gone_ended = false, live_entered = false, live_ended = false;
  asio::io_context live;
  {
    asio::io_context gone;
    asio::co_spawn(gone, enter(*mutex, gone_entered, gone_ended), asio::detached);
    gone.poll();
    asio::co_spawn(live, enter(*mutex, live_entered, live_ended), asio::detached);
    live.poll();
    EXPECT_FALSE(gone_ended);
  }
  EXPECT_TRUE(gone_ended);

  held.release();
  live.poll();
  EXPECT_TRUE(live_entered);
  EXPECT_TRUE(live_ended);
  EXPECT_FALSE(gone_entered);
  EXPECT_TRUE(mutex->try_lock().owns_lock());
}

}  // namespace
}  // namespace kestro::runtime
