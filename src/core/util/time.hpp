#pragma once

#include <cstdint>

namespace kestro::util {

// The system clock: seconds and milliseconds since the Unix epoch, fractions dropped. Every
// "now" of the core is read through these.
std::int64_t unix_now_secs();
std::int64_t unix_now_millis();
// Whole seconds as the caches count them: 0 before 1970.
std::uint64_t unix_now_secs_u64() noexcept;

}  // namespace kestro::util
