#pragma once

#include <cstdint>

namespace kestro {

// Seconds and milliseconds since the Unix epoch from the system clock.
std::int64_t unix_now_secs();
std::int64_t unix_now_millis();

}  // namespace kestro
