#pragma once

#include <string>
#include <string_view>

namespace kestro::util {

// A text as error messages and diagnostic forms quote it: in double quotes, with double quotes
// and backslashes escaped by a backslash, line feed, carriage return and tab as \n, \r and \t,
// and other control characters as \u{hex}.
std::string debug_quoted(std::string_view text);

}  // namespace kestro::util
