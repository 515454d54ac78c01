/*
 * Classifies and trims white space, folds ASCII case, and builds the environment lookups on top of
 * that. The trimming functions and the lookups return views instead of copies, so the text behind
 * them must outlive the result.
 */
#include "core/util/env.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/util/utf8.hpp"

namespace kestro::util {

std::size_t unicode_white_space_at(std::string_view s) noexcept {
  const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                               // U+2000..200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Independent of the locale; the bytes of multi-byte UTF-8 characters lie outside A to Z and
  // stay intact.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

namespace {

// Same, for the character that ends `s`.
std::size_t white_space_before_end(std::string_view s) noexcept {
  // These characters take one to three bytes, and a match must fill the tail exactly: for U+00A0
  // (C2 A0), the tail A0 alone gives 0 and the two-byte tail gives 2.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (unicode_white_space_at(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_ascii(std::string_view s) noexcept {
  constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kAsciiSpace);
  if (first == std::string_view::npos) return {};
  // A character to keep exists here, so the second search can't fail: " ab " has first 1 and last
  // 2, hence length 2.
  return s.substr(first, s.find_last_not_of(kAsciiSpace) - first + 1);
}

std::string_view trim_unicode(std::string_view s) noexcept {
  while (std::size_t n = unicode_white_space_at(s)) s.remove_prefix(n);
  while (std::size_t n = white_space_before_end(s)) s.remove_suffix(n);
  return s;
}

// The view points into the environment itself, so changing that variable later can invalidate it.
std::optional<std::string_view> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string_view(v);
}

std::optional<std::string_view> env_if_not_blank(const char* name) {
  auto v = unicode_env(name);
  // Trimming serves only the test: " x " comes back with its spaces, while an empty value counts
  // as blank.
  if (!v || trim_unicode(*v).empty()) return std::nullopt;
  return v;
}

}  // namespace kestro::util
