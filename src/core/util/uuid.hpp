#pragma once

#include <string>
#include <string_view>

namespace kestro::util {

// A random (version 4) UUID in its 8-4-4-4-12 lower-case text form, from the secure random
// source. Throws std::runtime_error when the source fails.
std::string uuid_v4();

// Whether `text` is a UUID in its 8-4-4-4-12 hexadecimal text form (either letter case).
bool is_uuid_text(std::string_view text) noexcept;

}  // namespace kestro::util
