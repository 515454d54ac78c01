/*
 * Turns a byte count into text in the largest 1024-based unit it fills.
 */
#include "core/util/size_text.hpp"

#include <fmt/format.h>

namespace kestro::util {

std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKb = 1024;
  constexpr std::uint64_t kMb = kKb * 1024;
  constexpr std::uint64_t kGb = kMb * 1024;
  const auto n = static_cast<double>(bytes);
  if (bytes >= kGb) return fmt::format("{:.2f} GB", n / static_cast<double>(kGb));
  // The unit is chosen before rounding, so 1048575 stays below kMb and gives "1024.00 KB".
  if (bytes >= kMb) return fmt::format("{:.2f} MB", n / static_cast<double>(kMb));
  if (bytes >= kKb) return fmt::format("{:.2f} KB", n / static_cast<double>(kKb));
  return fmt::format("{} bytes", bytes);
}

}  // namespace kestro::util
