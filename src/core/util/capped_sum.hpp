#pragma once

#include <cstdint>
#include <limits>

namespace kestro::util {

// Totals of sizes read from outside (manifests, listings) stop at the largest value instead of
// wrapping round to a small one.
constexpr std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace kestro::util
