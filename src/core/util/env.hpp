#pragma once

// Text helpers, and reading environment variables by the rules the launcher's variables share.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::util {

// Length of the Unicode white-space character (White_Space property) that starts `s` in UTF-8,
// 0 when none does.
std::size_t unicode_white_space_at(std::string_view s) noexcept;

// ASCII letters lower-cased; every other byte kept.
std::string ascii_lower(std::string_view s);

// Equal once ASCII letters are lower-cased on both sides (header and level names).
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

// `s` without the ASCII white space (space, tab, line feed, vertical tab, form feed, carriage
// return) at both ends.
std::string_view trim_ascii(std::string_view s) noexcept;

// `s` without the Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s) noexcept;

// The variable's value when it is set and valid UTF-8.
std::optional<std::string_view> unicode_env(const char* name);

// The variable's value, untrimmed, when it is set, valid UTF-8 and not only white space.
std::optional<std::string_view> env_if_not_blank(const char* name);

}  // namespace kestro::util
