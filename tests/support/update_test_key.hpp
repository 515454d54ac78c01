#pragma once

// The update-signing key that kestro-launcher-test-key trusts in place of the publisher's: a
// launcher build for the window test that offers a signed update, lets the launcher install it
// and watches it restart into the new program. The seed is in the open, so nothing but that test
// build may ever trust this key (the shipped launcher's key is a build setting).

#include <array>
#include <cstdint>

namespace kestro::test {

// The Ed25519 seed ("kestro-update-test-key-not-trust") and the minisign key id of the key.
inline constexpr std::array<std::uint8_t, 32> kUpdateTestKeySeed = {
    0x6b, 0x65, 0x73, 0x74, 0x72, 0x6f, 0x2d, 0x75, 0x70, 0x64, 0x61, 0x74, 0x65, 0x2d, 0x74, 0x65,
    0x73, 0x74, 0x2d, 0x6b, 0x65, 0x79, 0x2d, 0x6e, 0x6f, 0x74, 0x2d, 0x74, 0x72, 0x75, 0x73, 0x74};
inline constexpr std::array<std::uint8_t, 8> kUpdateTestKeyId = {0x4b, 0x45, 0x53, 0x54, 0x52, 0x4f, 0x55, 0x50};

// Its public-key file, base64-encoded as the launcher's configuration holds it (the update test
// checks that it is the seed's).
inline constexpr const char* kUpdateTestPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTA1NTRGNTI1NDUzNDU0QgpSV1JMUlZOVVVrOVZVSnlwcmVxSE1XNWJsQzNp"
    "OEk3MHpPYzRmc2NaY05EcUJXZmp0Y05SNnR3bAo=";

}  // namespace kestro::test
