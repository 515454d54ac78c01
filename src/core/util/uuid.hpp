#pragma once

#include <string>

namespace kestro {

// A random (version 4) UUID in its 8-4-4-4-12 lower-case text form, from the secure random
// source. Throws std::runtime_error when the source fails.
std::string uuid_v4();

}  // namespace kestro
