#pragma once

#include <string>
#include <string_view>

namespace kestro::net {

// The standard reason phrase of an HTTP status code, or empty when it has none.
std::string_view reason_phrase(int status) noexcept;

// "404 Not Found"; a code without a standard phrase reads "599 <unknown status code>".
std::string status_with_reason(int status);

}  // namespace kestro::net
