#pragma once

// How the launcher reads switches, numbers and host lists from the environment. Each rule reads
// the variable afresh on every call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::net {

// On when the value, trimmed of Unicode white space and ASCII-lower-cased, is exactly "1",
// "on", "yes" or "true". Unset, not UTF-8 or anything else is off.
bool env_flag_enabled(const char* name);

// One or more ASCII digits, optionally after a single "+", taken exactly as stored (no trimming)
// and fitting 64 bits; anything else, or an unset variable, gives `fallback`.
std::uint64_t env_u64_or(const char* name, std::uint64_t fallback);
// The same rule without a fallback: none for an unset variable or any other value.
std::optional<std::uint64_t> env_u64(const char* name);
// The same rule for a 32-bit value.
std::uint32_t env_u32_or(const char* name, std::uint32_t fallback);

// Splits at commas and Unicode white space, skips empty pieces, ASCII-lower-cases the rest.
std::vector<std::string> parse_host_list(std::string_view value);

}  // namespace kestro::net
