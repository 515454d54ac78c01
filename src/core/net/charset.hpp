#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::net {

// A response body as UTF-8 text: decoded in the charset that the Content-Type value names (UTF-8
// when it names none or one that is not known); a byte-order mark overrides the label; bytes
// that do not decode become U+FFFD.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace kestro::net
