/*
 * Parses, orders and prints semantic versions. Parsing cuts the build metadata off the end, then
 * the pre-release, and reads what is left as three numbers. The comparison relies on the
 * leading-zero rule that parsing enforces, so a Version filled in by hand must keep to it as well.
 */
#include "core/updater/version.hpp"

#include <charconv>

#include <fmt/format.h>

namespace kestro::updater {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") ==
                           std::string_view::npos;
}

// A numeric part: digits without a leading zero, within 64 bits.
bool read_number(std::string_view s, std::uint64_t& out) {
  // "0" passes and "01" does not; 18446744073709551616, one past the 64-bit range, fails in
  // from_chars.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part, so
// the callers' checks can refuse them. The views point into the caller's text and must not outlive
// it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    // Without leading zeros the longer number is the larger, so "9" ranks below "10", and numbers
    // too long for 64 bits still compare correctly.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

Expected<Version, std::string> parse_version(std::string_view text) {
  const auto bad = [&] { return unexpected(fmt::format("invalid version \"{}\"", text)); };
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);
  Version v;
  // The build goes first because it may itself contain a dash: in "1.0.0+a-b" there is no
  // pre-release.
  if (const auto plus = s.find('+'); plus != std::string_view::npos) {
    const auto build = s.substr(plus + 1);
    for (const auto part : split_dots(build)) {
      if (!identifier_chars(part)) return bad();
    }
    v.build = std::string(build);
    s = s.substr(0, plus);
  }
  // Only the first dash separates; "1.0.0-x-y" has the single identifier "x-y".
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    for (const auto part : split_dots(s.substr(dash + 1))) {
      // Numeric identifiers may not start with a zero, so "1.0.0-01" is refused, while the build
      // in "1.0.0+01" is accepted.
      if (!identifier_chars(part) || (all_digits(part) && part.size() > 1 && part[0] == '0')) return bad();
      v.pre_release.emplace_back(part);
    }
    s = s.substr(0, dash);
  }
  const auto core = split_dots(s);
  if (core.size() != 3 || !read_number(core[0], v.major) || !read_number(core[1], v.minor) ||
      !read_number(core[2], v.patch)) {
    return bad();
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release ranks below the release itself.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    if (const int c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // All shared identifiers are equal here, so the longer list is newer: 1.0.0-rc ranks below
  // 1.0.0-rc.1.
  if (a.pre_release.size() != b.pre_release.size()) return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
  return 0;
}

std::string version_text(const Version& v) {
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  for (std::size_t i = 0; i < v.pre_release.size(); ++i) {
    out += i == 0 ? '-' : '.';
    out += v.pre_release[i];
  }
  if (!v.build.empty()) out += '+' + v.build;
  return out;
}

}  // namespace kestro::updater
