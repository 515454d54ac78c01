/*
 * Makes random UUIDs as text and checks the shape of a UUID text; the check ignores the version
 * digit.
 */
#include "core/util/uuid.hpp"

#include <array>
#include <string>

#include "core/util/secure_random.hpp"

namespace kestro::util {

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  secure_random(b.data(), b.size());
  // Sets the version and variant bits: the third group starts with 4, the fourth with 8, 9, a or
  // b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Two digits per byte put these hyphens at text positions 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

bool is_uuid_text(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace kestro::util
