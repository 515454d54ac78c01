/*
 * Turns environment text into switches, numbers and host lists; a value that breaks a rule looks
 * the same to the caller as an unset one. The numeric readers share one template and differ only
 * in width and in how they hand back a failure.
 */
#include "core/net/env_rules.hpp"

#include <cstdlib>
#include <limits>

#include "core/util/env.hpp"

namespace kestro::net {

namespace {

template <class U>
std::optional<U> parse_unsigned(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  std::string_view v(raw);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  U value = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const U digit = static_cast<U>(c - '0');
    // Tested before multiplying, so value cannot wrap. For 32 bits and digit 6 the bound is
    // 429496728, so 429496729 followed by 6 is refused; digit 5 raises the bound to 429496729 and
    // 4294967295 passes.
    if (value > (std::numeric_limits<U>::max() - digit) / 10) return std::nullopt;
    value = static_cast<U>(value * 10 + digit);
  }
  return value;
}

}  // namespace

bool env_flag_enabled(const char* name) {
  const auto v = util::unicode_env(name);
  if (!v) return false;
  const std::string value = util::ascii_lower(util::trim_unicode(*v));
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

std::uint64_t env_u64_or(const char* name, std::uint64_t fallback) {
  return parse_unsigned<std::uint64_t>(name).value_or(fallback);
}

std::optional<std::uint64_t> env_u64(const char* name) { return parse_unsigned<std::uint64_t>(name); }

std::uint32_t env_u32_or(const char* name, std::uint32_t fallback) {
  return parse_unsigned<std::uint32_t>(name).value_or(fallback);
}

std::vector<std::string> parse_host_list(std::string_view value) {
  std::vector<std::string> hosts;
  std::string_view rest = value;
  std::size_t piece_start = 0;
  std::size_t i = 0;
  auto flush = [&](std::size_t end) {
    if (end > piece_start) hosts.push_back(util::ascii_lower(rest.substr(piece_start, end - piece_start)));
  };
  while (i < rest.size()) {
    // White space may take several bytes, so sep is its length. In "a, b" the space flushes
    // nothing, because piece_start already stands on it.
    std::size_t sep = rest[i] == ',' ? 1 : util::unicode_white_space_at(rest.substr(i));
    if (sep) {
      flush(i);
      i += sep;
      piece_start = i;
    } else {
      ++i;
    }
  }
  flush(rest.size());
  return hosts;
}

}  // namespace kestro::net
