#pragma once

// The words that open an error text the UI shows when the failure came from below the subsystem:
// every subsystem's display text says "IO error: ...", "JSON error: ...", "HTTP error: ..." or
// "Settings error: ..." alike, so the page and the logs read one kind the same wherever it failed.

#include <string>
#include <string_view>

namespace kestro::util {

namespace detail {
inline std::string prefixed(std::string_view prefix, std::string_view detail) {
  std::string out;
  out.reserve(prefix.size() + detail.size());
  out.append(prefix).append(detail);
  return out;
}
}  // namespace detail

inline constexpr std::string_view kIoErrorPrefix = "IO error: ";
inline std::string io_error_text(std::string_view detail) { return detail::prefixed(kIoErrorPrefix, detail); }
inline std::string json_error_text(std::string_view detail) { return detail::prefixed("JSON error: ", detail); }
inline std::string http_error_text(std::string_view detail) { return detail::prefixed("HTTP error: ", detail); }
inline std::string settings_error_text(std::string_view detail) { return detail::prefixed("Settings error: ", detail); }

}  // namespace kestro::util
