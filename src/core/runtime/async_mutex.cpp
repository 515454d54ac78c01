#include "core/runtime/async_mutex.hpp"

#include <boost/asio/post.hpp>

#include <optional>
#include <unordered_map>

namespace kestro::runtime {

// The suspended lock() calls of one execution context. They are kept here rather than in the
// mutex because a mutex may outlive the context (a state destroyed after the runtime), and a
// suspended call destroyed after its context would post into memory already freed. Once the
// context shuts down, the calls are destroyed (their coroutines end with the context) and the
// mutex skips their places in the queue.
class AsyncMutex::Parking {
 public:
  // Empty when the context has already shut down; `resume` is then left to the caller.
  std::optional<std::uint64_t> park(std::unique_ptr<Resume>& resume) {
    std::lock_guard lk(mu_);
    if (closed_) return std::nullopt;
    const auto ticket = next_ticket_++;
    parked_.emplace(ticket, std::move(resume));
    return ticket;
  }

  // Null when the call was dropped with its context.
  std::unique_ptr<Resume> take(std::uint64_t ticket) {
    std::lock_guard lk(mu_);
    auto it = parked_.find(ticket);
    if (it == parked_.end()) return nullptr;
    auto resume = std::move(it->second);
    parked_.erase(it);
    return resume;
  }

  void close() {
    std::unordered_map<std::uint64_t, std::unique_ptr<Resume>> dropped;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      dropped.swap(parked_);
    }
    // Destroyed outside the lock: each posts the end of its coroutine to the closing context.
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::uint64_t next_ticket_ = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<Resume>> parked_;
};

class AsyncMutex::ParkingService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ParkingService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  const std::shared_ptr<Parking>& parking() const noexcept { return parking_; }

 private:
  void shutdown() override { parking_->close(); }

  std::shared_ptr<Parking> parking_ = std::make_shared<Parking>();
};

asio::execution_context::id AsyncMutex::ParkingService::id;

AsyncMutex::~AsyncMutex() {
  // A call still waiting ends with the mutex, as its coroutine can never resume.
  for (const auto& waiter : waiters_) (void)waiter.parking->take(waiter.ticket);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler, asio::any_io_executor ex) {
        std::unique_ptr<Resume> resume;
        std::unique_lock lk(mu_);
        if (!locked_) {
          locked_ = true;
          lk.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        resume = std::make_unique<ResumeHandler<decltype(handler)>>(std::move(handler));
        auto& parking = asio::use_service<ParkingService>(asio::query(ex, asio::execution::context)).parking();
        // A context that has shut down runs nothing more: the call ends here, with its coroutine.
        if (const auto ticket = parking->park(resume)) waiters_.push_back(Waiter{std::move(ex), parking, *ticket});
      },
      asio::use_awaitable, executor);
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::has_waiters() { return waiter_count() != 0; }

std::size_t AsyncMutex::waiter_count() {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

void AsyncMutex::unlock() noexcept {
  for (;;) {
    Waiter next;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      // The lock passes straight to the first waiter and is never free in between.
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    // A waiter dropped with its context gives its turn to the next.
    if (auto resume = next.parking->take(next.ticket)) {
      asio::post(next.executor, [resume = std::move(resume)] { (*resume)(); });
      return;
    }
  }
}

}  // namespace kestro::runtime
