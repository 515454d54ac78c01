/*
 * Reads the system clock, which can be set back, so a later reading may be smaller.
 */
#include "core/util/time.hpp"

#include <chrono>

namespace kestro::util {

std::int64_t unix_now_secs() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::uint64_t unix_now_secs_u64() noexcept {
  // A negative count cast to unsigned would become a huge time.
  const std::int64_t secs = unix_now_secs();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace kestro::util
