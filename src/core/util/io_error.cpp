#include "core/util/io_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace kestro::util {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in `buf`.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, code);
}

IoError IoError::from_errno(int code) { return IoError(code, os_error_text(code)); }

IoError IoError::custom(std::string message) { return IoError(0, std::move(message)); }

IoError IoError::with_kind(int code, std::string message) { return IoError(code, std::move(message)); }

bool IoError::is_not_found() const noexcept { return code_ == ENOENT; }

}  // namespace kestro::util
