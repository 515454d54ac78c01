#pragma once

// A mutual-exclusion lock for coroutines of the shared runtime: waiting for it suspends the task
// instead of blocking a worker thread, and it may be released on another thread than the one
// that took it (a task can resume anywhere), which an ordinary mutex does not allow.
//
//   auto guard = co_await mutex.lock();   // released when `guard` goes out of scope
//
// Waiters are served in the order they asked. A waiter whose execution context shuts down
// first (the runtime ends before the state that holds the mutex) ends with that context.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/runtime/runtime.hpp"

namespace kestro::runtime {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) noexcept : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool owns_lock() const noexcept { return owner_ != nullptr; }
    void release() noexcept {
      if (owner_) std::exchange(owner_, nullptr)->unlock();
    }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  // Takes the lock only when it is free at once.
  Guard try_lock();
  // Whether a lock() call is suspended, waiting for the lock, and how many are: how a test knows
  // that tasks have gone as far as this lock.
  bool has_waiters();
  std::size_t waiter_count();

 private:
  // A suspended lock() call, resumed once the lock has passed to it.
  struct Resume {
    virtual ~Resume() = default;
    virtual void operator()() = 0;
  };
  template <class Handler>
  struct ResumeHandler final : Resume {
    explicit ResumeHandler(Handler h) : handler(std::move(h)) {}
    void operator()() override { std::move(handler)(); }
    Handler handler;
  };
  // Where the suspended calls of one execution context wait, kept by that context.
  class Parking;
  class ParkingService;
  struct Waiter {
    asio::any_io_executor executor;
    std::shared_ptr<Parking> parking;
    std::uint64_t ticket = 0;
  };

  void unlock() noexcept;

  std::mutex mu_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace kestro::runtime
