#include "support/wait.hpp"

#include <thread>

namespace kestro::test {

::testing::AssertionResult eventually(const std::function<bool()>& done, const WaitLimit& limit,
                                      const std::function<void()>& between) {
  const auto deadline = std::chrono::steady_clock::now() + limit.limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // One last look: the wait between the checks may have brought it about.
      if (done()) break;
      return ::testing::AssertionFailure() << "gave up after the " << limit.name << " of "
                                           << std::chrono::duration<double>(limit.limit).count() << " s";
    }
    if (between) {
      between();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kestro::test
