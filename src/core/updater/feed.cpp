/*
 * Names this build's platform key and turns the feed's publication time into display text.
 * feed_date_text reads from left to right with one shared position that take and take_digits
 * advance on success; the first part that does not fit ends it with no result.
 */
#include "core/updater/feed.hpp"

#include <charconv>

#include <fmt/format.h>

namespace kestro::updater {

namespace {

// Exactly `width` digits at `pos`, advancing it.
bool take_digits(std::string_view s, std::size_t& pos, std::size_t width, int& out) {
  // The length is checked before the digits are read, and `pos` and `out` change only when all
  // digits are there.
  if (pos + width > s.size()) return false;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  std::from_chars(s.data() + pos, s.data() + pos + width, out);
  pos += width;
  return true;
}

bool take(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // `month` must be 1 to 12, as it indexes the table. February has 29 days in 2024 and 2000, but
  // 28 in 1900.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::string_view feed_platform() noexcept {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::optional<std::string> feed_date_text(std::string_view s) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!take_digits(s, pos, 4, year) || !take(s, pos, '-') || !take_digits(s, pos, 2, month) || !take(s, pos, '-') ||
      !take_digits(s, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!take_digits(s, pos, 2, hour) || !take(s, pos, ':') || !take_digits(s, pos, 2, minute) || !take(s, pos, ':') ||
      !take_digits(s, pos, 2, second)) {
    return std::nullopt;
  }
  // The month is tested before days_in_month uses it, so keep this order. A second of 60 is let
  // through for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  // The fraction stays text, so no digit is lost to rounding: ".250" becomes "25", ".000" becomes
  // "0", and a missing one also becomes "0".
  std::string fraction;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') fraction += s[pos++];
    if (fraction.empty()) return std::nullopt;
  }
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  if (fraction.empty()) fraction = "0";
  char sign = '+';
  int offset_hours = 0, offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    sign = s[pos++];
    if (!take_digits(s, pos, 2, offset_hours) || !take(s, pos, ':') || !take_digits(s, pos, 2, offset_minutes) ||
        offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Text left after the offset makes the whole time invalid.
  if (pos != s.size()) return std::nullopt;
  // The offset is printed, not applied: "2025-03-02T14:05:09.250+02:00" gives "2025-03-02
  // 14:05:09.25 +02:00:00".
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", year, month, day, hour, minute, second,
                     fraction, sign, offset_hours, offset_minutes);
}

}  // namespace kestro::updater
