#pragma once

#include <string>

namespace kestro::util {

// An input/output failure as users see it: the system's message followed by " (os error N)",
// or a message of our own for failures that have no system code.
class IoError {
 public:
  static IoError from_errno(int code);
  static IoError custom(std::string message);
  // A message of our own that still tells its kind by an errno value (EINVAL for invalid input,
  // ENOENT for not found), for callers that branch on the kind.
  static IoError with_kind(int code, std::string message);

  // The errno value, or 0 for a message of our own without a kind.
  int os_code() const noexcept { return code_; }
  const std::string& text() const noexcept { return text_; }
  bool is_not_found() const noexcept;

 private:
  IoError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  int code_;
  std::string text_;
};

// "<message> (os error N)" for an errno value.
std::string os_error_text(int code);

}  // namespace kestro::util
