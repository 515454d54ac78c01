#pragma once

// Minisign signatures of update packages, checked with libsodium. A public-key file is an
// untrusted comment line and a key line (base64 of "Ed", the 8-byte key id and the Ed25519 key);
// a signature file is an untrusted comment line, the signature line (base64 of "ED" for a
// signature over the BLAKE2b-512 digest of the data, or "Ed" for one over the data itself, the
// key id and the 64-byte signature), a "trusted comment: " line and the global signature, which
// covers the signature and the trusted comment together.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/expected.hpp"

namespace kestro::updater {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key as configured: base64 of a whole public-key file. The error text says what is wrong.
Expected<MinisignPublicKey, std::string> parse_public_key(std::string_view configured);

// The key id as the tools print it: the 8 bytes read as a little-endian number, in upper-case
// hexadecimal.
std::string key_id_text(const MinisignKeyId& id);

// What can be checked of the signature file `signature` before the data it signs is at hand:
// its form, its key id and its global signature. Answers the trusted comment; the error text
// says which check failed.
Expected<std::string, std::string> check_signature_file(const MinisignPublicKey& key, std::string_view signature);

// Checks the signature file `signature` over `data`: check_signature_file, then the signature
// over the data. Answers the trusted comment; the error text says which check failed.
Expected<std::string, std::string> verify_signature(const MinisignPublicKey& key, std::string_view signature,
                                                    std::string_view data);

// Standard base64 with padding, as the key and signature files use it.
std::string base64_encode(std::string_view bytes);
// Decodes standard base64 with padding; none for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kestro::updater
