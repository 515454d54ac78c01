/*
 * Lower-cases UTF-8 text in one pass. ASCII is converted directly; other characters are decoded
 * and looked up in the included tables, and malformed bytes pass through one at a time. Capital
 * sigma alone depends on its neighbours, so the input around it is scanned in both directions.
 */
#include "core/util/unicode_case.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

#include "core/util/utf8.hpp"

namespace kestro::util {

namespace {

struct CasePair {
  char32_t from;
  char32_t to;
};
// Only the first `count` entries of `to` are used.
struct CaseMulti {
  char32_t from;
  std::uint8_t count;
  char32_t to[3];
};
struct CaseRange {
  char32_t lo;
  char32_t hi;
};

#include "core/util/unicode_lower_table.inc"

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

// Finds the last range whose lo is not above `c`, then checks its hi, so the table must be sorted
// and free of overlaps. With ranges 10-20 and 30-40, 25 lands on the first and fails because 25 >
// 20.
template <std::size_t N>
bool in_ranges(const CaseRange (&table)[N], char32_t c) {
  const auto it =
      std::upper_bound(std::begin(table), std::end(table), c, [](char32_t v, const CaseRange& r) { return v < r.lo; });
  return it != std::begin(table) && c <= std::prev(it)->hi;
}

bool is_cased(char32_t c) { return in_ranges(kCased, c); }
bool is_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }

// The character that starts at byte `i`, with its length; none for a malformed sequence.
std::optional<char32_t> decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // The byte at `i` is read unchecked, so `i` must be below s.size().
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const auto* end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
  if (*p < 0x80) {
    len = 1;
    return *p;
  }
  len = utf8_sequence_length(p, end);
  if (len == 0) {
    len = 1;
    return std::nullopt;
  }
  // The mask keeps the lead byte's payload bits. For C3 89 the length is 2 and the mask 0x1F,
  // giving 3, then (3 << 6) | 9 = 0xC9.
  char32_t c = *p & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (p[k] & 0x3F);
  return c;
}

// The character that ends just before byte `i`, moving `i` to its start.
std::optional<char32_t> decode_before(std::string_view s, std::size_t& i) {
  // Needs `i` above 0; steps back over continuation bytes, at most 4 bytes in all.
  std::size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t len = 0;
  auto c = decode_at(s, start, len);
  // A sequence that ends short of `i` is followed by stray continuation bytes, so the byte before
  // `i` belongs to no character.
  if (!c || start + len != i) {
    i -= 1;
    return std::nullopt;
  }
  i = start;
  return c;
}

// Skipping case-ignorable characters from byte `i` in one direction, whether the next character
// is cased.
bool cased_after(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t len = 0;
    auto c = decode_at(s, i, len);
    if (!c) return false;
    if (!is_case_ignorable(*c)) return is_cased(*c);
    i += len;
  }
  return false;
}

bool cased_before(std::string_view s, std::size_t i) {
  while (i > 0) {
    auto c = decode_before(s, i);
    if (!c) return false;
    if (!is_case_ignorable(*c)) return is_cased(*c);
  }
  return false;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out += (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte + ('a' - 'A')) : static_cast<char>(byte);
      ++i;
      continue;
    }
    std::size_t len = 0;
    const auto c = decode_at(text, i, len);
    if (!c) {
      out += text[i++];
      continue;
    }
    if (*c == kCapitalSigma) {
      // A sigma standing alone has nothing cased before it and gets the ordinary small form.
      const bool final = cased_before(text, i) && !cased_after(text, i + len);
      append_utf8(out, final ? kFinalSigma : kSmallSigma);
    } else if (auto it = std::lower_bound(std::begin(kLowerSingle), std::end(kLowerSingle), *c,
                                          [](const CasePair& p, char32_t v) { return p.from < v; });
               it != std::end(kLowerSingle) && it->from == *c) {
      // The binary search finds this entry only while kLowerSingle is sorted by `from`;
      // kLowerMulti is scanned in order and needs no sorting.
      append_utf8(out, it->to);
    } else if (auto m = std::find_if(std::begin(kLowerMulti), std::end(kLowerMulti),
                                     [&](const CaseMulti& e) { return e.from == *c; });
               m != std::end(kLowerMulti)) {
      for (std::uint8_t k = 0; k < m->count; ++k) append_utf8(out, m->to[k]);
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  return out;
}

}  // namespace kestro::util
