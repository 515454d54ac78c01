#pragma once

#include <string>
#include <string_view>

namespace kestro::util {

// The full Unicode lower-case form of UTF-8 text: one character may become several (U+0130),
// and a capital sigma at the end of a word becomes the final small sigma. Bytes that are not
// well-formed UTF-8 are kept as they are.
std::string unicode_lower(std::string_view text);

}  // namespace kestro::util
