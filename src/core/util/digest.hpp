#pragma once

#include <string>
#include <string_view>

namespace kestro::util {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Frees what the crypto library keeps for the calling thread (its error queue, made by the first
// digest), which it would otherwise free only as the thread ends: for detached threads whose
// owner's stop waits only until they are done with their work.
void release_thread_crypto_state() noexcept;

}  // namespace kestro::util
