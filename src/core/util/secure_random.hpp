#pragma once

// Unpredictable bytes, for identifiers, tokens, nonces and salts.

#include <cstddef>

namespace kestro::util {

// Fills `out` with `n` bytes from the kernel's generator; throws std::runtime_error when it fails.
void secure_random(unsigned char* out, std::size_t n);

}  // namespace kestro::util
