/*
 * Turns a retro game's byte stream into requests: received bytes are appended, complete messages
 * are taken out one at a time, and each is decoded, trimmed and split into a command and its
 * arguments.
 */
#include "core/rpc/retro_protocol.hpp"

#include "core/util/env.hpp"
#include "core/util/utf8.hpp"

namespace kestro::rpc {

void RetroFramer::append(std::string_view bytes) { buffer_.append(bytes); }

std::optional<std::string> RetroFramer::next() {
  const auto nul = buffer_.find('\0', start_);
  if (nul == std::string::npos) {
    // Drop what was taken so the buffer holds only the unterminated rest.
    buffer_.erase(0, start_);
    start_ = 0;
    return std::nullopt;
  }
  std::string request = buffer_.substr(start_, nul - start_);
  // Only the offset moves here; the buffer is cut once a search fails. With "a", NUL, "b" the
  // first call leaves `start_` at 2 and the second cuts the buffer to "b".
  start_ = nul + 1;
  return request;
}

std::optional<RetroRequest> parse_retro_request(std::string_view raw) {
  const std::string text = util::to_valid_utf8(raw);
  std::string_view rest = util::trim_unicode(text);
  if (rest.empty()) return std::nullopt;
  std::vector<std::string> words;
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && util::unicode_white_space_at(rest.substr(end)) == 0) ++end;
    words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
    while (const std::size_t space = util::unicode_white_space_at(rest)) rest.remove_prefix(space);
  }
  RetroRequest request;
  request.command = std::move(words.front());
  request.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return request;
}

}  // namespace kestro::rpc
