#pragma once

// A once-only gate for a store that loads in the background at start: the load holds a ticket
// from before it is started until it ends, and everything that must not run on the half-made
// store (a change the load would overwrite, a save that would replace the user's file with an
// empty list, a reader that would show the empty list) awaits wait() first.
//
//   auto ticket = latch.begin();                  // before the store is shared
//   rt.spawn("load", load(rt, state, std::move(ticket)));
//   co_await latch.wait();                        // returns once the ticket is dropped
//
// A latch whose load was never begun lets everyone through at once.

#include <atomic>
#include <cstddef>
#include <utility>

#include "core/runtime/async_mutex.hpp"

namespace kestro::runtime {

class LoadLatch {
 public:
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept : latch_(std::exchange(other.latch_, nullptr)), guard_(std::move(other.guard_)) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        finish();
        latch_ = std::exchange(other.latch_, nullptr);
        guard_ = std::move(other.guard_);
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { finish(); }

    // Lets the waiters go; also done when the ticket is dropped.
    void finish() noexcept {
      if (!latch_) return;
      // Cleared before the gate opens, so a waiter let through sees the load as done.
      std::exchange(latch_, nullptr)->pending_.store(false, std::memory_order_release);
      guard_.release();
    }

   private:
    friend class LoadLatch;
    Ticket(LoadLatch* latch, AsyncMutex::Guard guard) : latch_(latch), guard_(std::move(guard)) {}
    LoadLatch* latch_ = nullptr;
    AsyncMutex::Guard guard_;
  };

  LoadLatch() = default;
  LoadLatch(const LoadLatch&) = delete;
  LoadLatch& operator=(const LoadLatch&) = delete;

  // Marks the load as pending. Only the first call gets a ticket that holds the gate; later ones
  // get an empty ticket.
  Ticket begin() {
    auto guard = gate_.try_lock();
    if (!guard.owns_lock()) return Ticket();
    pending_.store(true, std::memory_order_release);
    return Ticket(this, std::move(guard));
  }

  bool pending() const noexcept { return pending_.load(std::memory_order_acquire); }
  // How many wait() calls are held now: how a test knows that work has come as far as the gate.
  std::size_t waiting() { return gate_.waiter_count(); }

  // Returns once no load is pending.
  Task<void> wait() {
    if (!pending()) co_return;
    auto pass = co_await gate_.lock();
  }

 private:
  std::atomic<bool> pending_{false};
  AsyncMutex gate_;
};

}  // namespace kestro::runtime
