#pragma once

#include <cstdint>
#include <string>

namespace kestro::util {

// A byte count for people: "1023 bytes", "1.12 KB", "1024.00 KB", "1.00 MB", "1.00 GB"
// (1024-based, two decimals, ties to even).
std::string format_size(std::uint64_t bytes);

}  // namespace kestro::util
