#pragma once

// Reading environment variables by the rules the launcher's variables share.

#include <optional>
#include <string_view>

namespace kestro {

// `s` without the Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s) noexcept;

// The variable's value when it is set and valid UTF-8.
std::optional<std::string_view> unicode_env(const char* name);

// The variable's value, untrimmed, when it is set, valid UTF-8 and not only white space.
std::optional<std::string_view> env_if_not_blank(const char* name);

}  // namespace kestro
