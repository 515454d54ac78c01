#pragma once

// The flash identity and the flash key. Every game the launcher starts gets a flash key: the
// user's flash identity (a short per-user text kept in ".flash-identity"), masked with a digest
// over a constant the games share and a fresh salt, so that no two launches hand out the same key.
//
// The identity file is obfuscated, not protected: its AES-GCM key is derived from a label built
// into the program and the user name, so anyone with the program can recompute it. It only keeps
// the identity from being copied between users by accident.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/expected.hpp"

namespace kestro::launch {

inline constexpr std::size_t kFlashIdentityLength = 21;
// Magic, version, nonce, the encrypted identity and its tag.
inline constexpr std::size_t kIdentityFileSize = 54;
inline constexpr std::size_t kFlashKeyLength = 60;

// The build settings the games and the identity file depend on.
std::string_view flash_key_constant() noexcept;   // 32 lower-case hexadecimal characters
std::string_view identity_file_label() noexcept;  // 33 ASCII characters

// 17 random letters and digits, a check character, then "#01".
std::string generate_flash_identity();
// 21 bytes: letters or digits at 0-17, "#" at 18, digits at 19 and 20 (the check character is
// not verified).
bool is_valid_flash_identity(std::string_view text) noexcept;

// SHA-256 of the label followed by the user name (USERNAME, else USER, else a fixed word).
std::array<unsigned char, 32> derive_identity_key();

// <roaming folder>/com.kestro.launcher/.flash-identity; none when the roaming folder is unknown.
std::optional<std::filesystem::path> flash_identity_path();

// Writes the encrypted form, replacing the file atomically (folders created, mode 0600).
Expected<void, std::string> save_flash_identity(const std::filesystem::path& path, std::string_view identity);

// The user's identity from its file: the encrypted form, else the legacy plain form (then
// rewritten encrypted). An absent file gets a new identity, saved. A file that cannot be read,
// decrypted or validated is kept aside (WARN) before a new identity replaces it; when it cannot
// be kept aside it is left alone and this launch gets an identity that is not saved. Never fails.
std::string load_flash_identity();

// A new 60-character flash key for the identity (fresh salt every call).
std::string build_flash_key(std::string_view identity);

// The identity a flash key carries, once its check matches; else why not.
Expected<std::string, std::string> decode_flash_key(std::string_view key);

}  // namespace kestro::launch
