#pragma once

// What the games' RPC may hold of what its peers send, over all connections at once. A call's
// arguments are read before the peer's session is looked at, so any game can make the launcher
// hold what it sends; the budget bounds that sum however many connections there are.

#include <atomic>
#include <cstddef>

namespace kestro::rpc {

class ByteBudget {
 public:
  // What all connections together may hold beyond their own small allowance.
  static constexpr std::size_t kDefaultTotal = 16u << 20;

  explicit ByteBudget(std::size_t total = kDefaultTotal) : total_(total) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  std::size_t total() const noexcept { return total_; }
  std::size_t in_use() const noexcept { return used_.load(); }

  // Takes `bytes` when that many are left; false (nothing taken) when not.
  bool take(std::size_t bytes) noexcept {
    std::size_t used = used_.load();
    do {
      if (bytes > total_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void give_back(std::size_t bytes) noexcept { used_.fetch_sub(bytes); }

 private:
  const std::size_t total_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace kestro::rpc
