#pragma once

// The text protocol of games of the retro kind: UTF-8 messages each ended by one NUL byte, with
// no other framing; one read may carry several requests or part of one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::rpc {

// The bytes received and not yet ended by a NUL.
class RetroFramer {
 public:
  // The most bytes kept without a NUL; a peer that sends more is not speaking the protocol.
  static constexpr std::size_t kMaxPending = 64 * 1024;

  void append(std::string_view bytes);
  // The next complete request without its NUL, in order of arrival.
  std::optional<std::string> next();
  std::size_t pending() const noexcept { return buffer_.size() - start_; }
  // Once next() found nothing more: whether the unterminated rest has grown past kMaxPending.
  bool overflowed() const noexcept { return pending() > kMaxPending; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

struct RetroRequest {
  std::string command;  // case-sensitive
  std::vector<std::string> args;
};

// Decodes a request (invalid UTF-8 replaced by U+FFFD), trims it and splits it at runs of Unicode
// white space; nothing for a request that is only white space.
std::optional<RetroRequest> parse_retro_request(std::string_view raw);

}  // namespace kestro::rpc
