#include "core/runtime/async_mutex.hpp"

#include <boost/asio/post.hpp>

namespace kestro::runtime {

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler, asio::any_io_executor ex) {
        std::unique_lock lk(mu_);
        if (!locked_) {
          locked_ = true;
          lk.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        waiters_.push_back(
            Waiter{std::move(ex), std::make_unique<ResumeHandler<decltype(handler)>>(std::move(handler))});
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

void AsyncMutex::unlock() noexcept {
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
  asio::post(next.executor, [resume = std::move(next.resume)] { (*resume)(); });
}

}  // namespace kestro::runtime
