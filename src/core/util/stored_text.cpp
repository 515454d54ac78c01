/*
 * Checks or shortens a text before it is stored; both functions count bytes, not characters.
 */
#include "core/util/stored_text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kestro::util {

Expected<void, std::string> check_stored_text(std::string_view what, std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return unexpected(fmt::format("Invalid {}: longer than {} bytes", what, max_bytes));
  const bool control = std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes of multi-byte characters would compare below 0x20 without this
    // cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
  if (control) return unexpected(fmt::format("Invalid {}: holds a control character", what));
  return {};
}

std::string clip_stored_text(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte dropped: a one-byte and a two-byte character cut to 2 bytes leave
  // end at 1.
  std::size_t end = max_bytes;
  // Back to the first byte of the character that would be cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace kestro::util
