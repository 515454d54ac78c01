/*
 * Creates, stores and reads back the user's flash identity, and turns it into the flash key a game
 * receives. load_flash_identity tries the encrypted form of the file, then the plain one, and
 * otherwise generates a new identity, which it saves only when the old file is absent or has been
 * kept aside. build_flash_key and decode_flash_key undo each other and share flash_key_bytes, so
 * mask and check are computed alike on both sides. The two uses of SHA-256 are separate: label and
 * user name give the file's cipher key, while the shared constant and a salt give a flash key's
 * mask and check.
 */
#include "core/launch/flash_identity.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/settings/app_dirs.hpp"
#include "core/util/env.hpp"
#include "core/util/error_text.hpp"
#include "core/util/secure_random.hpp"
#include "core/util/utf8.hpp"

namespace kestro::launch {

namespace {

constexpr std::string_view kFlashIdentityTarget = "kestro_launcher_lib::services::launcher::flash_identity";

constexpr std::string_view kIdentityMagic = "KFKE";
constexpr unsigned char kIdentityFormatVersion = 1;
constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kTagLength = 16;
// 4 + 1 + 12 = 17 bytes. A saved file adds 21 bytes of ciphertext and 16 of tag, which makes 54.
constexpr std::size_t kHeaderLength = 4 + 1 + kNonceLength;
// The shortest content worth trying as the encrypted form: the header, one byte, the tag.
constexpr std::size_t kMinEncryptedLength = kHeaderLength + 1 + kTagLength;
// An identity file is 54 bytes; anything far larger is not one.
constexpr std::uint64_t kMaxIdentityFileBytes = 4096;
constexpr std::string_view kFallbackUserName = "default";
constexpr std::size_t kSaltLength = 16;
constexpr std::size_t kCheckLength = 8;
// 16 + 21 + 8 = 45 bytes, a multiple of three, so base64 gives exactly 60 characters and no
// padding. A change to one of these lengths must keep kFlashKeyLength in step.
constexpr std::size_t kFlashKeyBytes = kSaltLength + kFlashIdentityLength + kCheckLength;

// A uniform value in [0, n) for n <= 256, by rejection so that no value is favoured.
unsigned uniform_below(unsigned n) {
  // The largest multiple of n that fits in 256. For n = 100 it is 200: bytes 200 to 255 are drawn
  // again, since folding them in would make 0 to 55 likelier than 56 to 99. n must not be 0.
  const unsigned limit = 256 - 256 % n;
  for (;;) {
    unsigned char b = 0;
    util::secure_random(&b, 1);
    if (b < limit) return b % n;
  }
}

using Digest = std::array<unsigned char, 32>;

// Throws rather than returning a zeroed digest, because the callers use the result as a cipher
// key, a mask or a check.
Digest sha256(std::string_view bytes) {
  Digest d{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), d.data(), &length, EVP_sha256(), nullptr) != 1 || length != d.size()) {
    throw std::runtime_error("SHA-256 is unavailable");
  }
  return d;
}

std::string_view as_text(const unsigned char* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Ciphertext followed by the tag, or none when the cipher fails.
std::optional<std::string> seal(const Digest& key, const unsigned char* nonce, std::string_view plain) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  // GCM ciphertext is as long as the plaintext, so 21 bytes in give 21 + 16 = 37 out, with the tag
  // starting at plain.size().
  std::string out(plain.size() + kTagLength, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int tail = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce given, since the nonce is read at the length set by then. The tag exists only after
  // the final step.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLength), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength), o + plain.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

// The plaintext, or none when the tag does not match (another user's file, a damaged one).
std::optional<std::string> open(const Digest& key, const unsigned char* nonce, std::string_view sealed) {
  // Without this test the subtraction below would wrap around to a huge size.
  if (sealed.size() < kTagLength) return std::nullopt;
  const std::size_t n = sealed.size() - kTagLength;
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  unsigned char tag[kTagLength];
  std::copy_n(in + n, kTagLength, tag);
  int len = 0;
  int tail = 0;
  // The update step writes plaintext before anything is verified. Only the final step compares the
  // tag, so the tag must be set before it, and out may be returned only when the whole chain has
  // succeeded.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLength), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, in, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &tail) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> read_encrypted_form(std::string_view content) {
  // The size test comes first so that content[4] and the nonce are within bounds. A bare
  // 21-character plain identity is shorter than the minimum of 34 and is left to read_legacy_form.
  if (content.size() < kMinEncryptedLength || content.substr(0, 4) != kIdentityMagic ||
      static_cast<unsigned char>(content[4]) != kIdentityFormatVersion) {
    return std::nullopt;
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(content.data() + 5);
  auto plain = open(derive_identity_key(), nonce, content.substr(kHeaderLength));
  // A matching tag shows only that the bytes were sealed with this key, not that they form an
  // identity: save_flash_identity does not validate what it is given.
  if (!plain || !util::is_valid_utf8(*plain) || !is_valid_flash_identity(*plain)) return std::nullopt;
  return plain;
}

std::optional<std::string> read_legacy_form(std::string_view content) {
  const std::string text = util::to_valid_utf8(content);
  const std::string_view trimmed = util::trim_unicode(text);
  if (!is_valid_flash_identity(trimmed)) return std::nullopt;
  // trimmed points into the local text, so the caller gets a copy.
  return std::string(trimmed);
}

bool ascii_alnum(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The 45 bytes of a key: salt, masked identity, check.
std::string flash_key_bytes(std::string_view salt, std::string_view identity) {
  const std::string_view constant = flash_key_constant();
  const Digest d1 = sha256(std::string(constant).append(salt));
  std::string masked(kFlashIdentityLength, '\0');
  for (std::size_t i = 0; i < kFlashIdentityLength; ++i) {
    // Only the first 21 of the digest's 32 bytes serve as the mask. A shorter identity is padded
    // with zero bytes and a longer one is cut off, so the masked part has a fixed length.
    const auto byte = i < identity.size() ? static_cast<unsigned char>(identity[i]) : 0u;
    masked[i] = static_cast<char>(byte ^ d1[i]);
  }
  const Digest d2 = sha256(std::string(constant).append(salt).append(masked));
  return std::string(salt).append(masked).append(as_text(d2.data(), kCheckLength));
}

}  // namespace

std::string generate_flash_identity() {
  std::string id;
  id.reserve(kFlashIdentityLength);
  unsigned sum = 0;
  for (int i = 0; i < 17; ++i) {
    // Of the 100 values, 0 to 39 choose an upper-case letter, 40 to 79 a lower-case one and 80 to
    // 99 a digit.
    const unsigned r = uniform_below(100);
    char c = 0;
    if (r < 40) {
      c = static_cast<char>('A' + uniform_below(26));
    } else if (r >= 80) {
      c = static_cast<char>('0' + uniform_below(10));
    } else {
      c = static_cast<char>('a' + uniform_below(26));
    }
    sum = (sum + static_cast<unsigned char>(c)) % 256;
    id += c;
  }
  // The check character is the low four bits of the sum. Seventeen times 'A' is 17 * 65 = 1105, or
  // 81 modulo 256, whose low four bits are 1, so the identity becomes AAAAAAAAAAAAAAAAA1#01.
  id += "0123456789ABCDEF"[sum & 0x0F];
  id += "#01";
  return id;
}

bool is_valid_flash_identity(std::string_view text) noexcept {
  if (text.size() != kFlashIdentityLength) return false;
  for (std::size_t i = 0; i < 18; ++i) {
    if (!ascii_alnum(text[i])) return false;
  }
  return text[18] == '#' && ascii_digit(text[19]) && ascii_digit(text[20]);
}

std::array<unsigned char, 32> derive_identity_key() {
  std::string_view user = kFallbackUserName;
  if (auto v = util::unicode_env("USERNAME")) {
    user = *v;
  } else if (auto u = util::unicode_env("USER")) {
    user = *u;
  }
  return sha256(std::string(identity_file_label()).append(user));
}

std::optional<std::filesystem::path> flash_identity_path() {
  auto folder = settings::roaming_launcher_dir();
  if (!folder) return std::nullopt;
  return *folder / ".flash-identity";
}

Expected<void, std::string> save_flash_identity(const std::filesystem::path& path, std::string_view identity) {
  // Every save draws a new nonce, because GCM must not use one twice under the same key, and the
  // key does not change from save to save for the same label and user name.
  unsigned char nonce[kNonceLength];
  util::secure_random(nonce, sizeof nonce);
  auto sealed = seal(derive_identity_key(), nonce, identity);
  if (!sealed) return unexpected(std::string("Encryption error"));
  std::string bytes(kIdentityMagic);
  bytes += static_cast<char>(kIdentityFormatVersion);
  bytes.append(as_text(nonce, sizeof nonce));
  bytes += *sealed;
  auto written =
      persist::write_store_file(path, bytes, kMaxIdentityFileBytes, {.create_parent = true, .private_file = true});
  if (!written) return unexpected(util::io_error_text(written.error().text()));
  return {};
}

std::string load_flash_identity() {
  const auto path = flash_identity_path();
  // With nowhere to save, each call returns a different identity.
  if (!path) return generate_flash_identity();

  // A failed save costs only persistence: it is logged, and the identity is still returned for
  // this launch.
  const auto save_new = [&](std::string identity) {
    if (auto saved = save_flash_identity(*path, identity); !saved) {
      KLOG_WARN(kFlashIdentityTarget, "Failed to save flash identity: {}", saved.error());
    }
    return identity;
  };

  auto content = persist::read_file_if_exists(*path, kMaxIdentityFileBytes);
  // The outer level tells whether the read worked, the inner one whether there was a file. Only a
  // confirmed absence leads straight to a new file; a read error goes on to the keep-aside step.
  if (content && !*content) return save_new(generate_flash_identity());

  std::string reason;
  if (content) {
    if (auto identity = read_encrypted_form(**content)) return std::move(*identity);
    if (auto identity = read_legacy_form(**content)) {
      // The plain form of older launchers: kept, but written again in the encrypted form.
      (void)save_flash_identity(*path, *identity);
      return std::move(*identity);
    }
    reason = "not an identity file of this user";
  } else {
    reason = content.error().text();
  }

  // A file that exists but cannot be used may be the user's only copy of the identity (a read
  // error, a file of another user): it is kept, never overwritten.
  auto aside = persist::keep_file_aside(*path, "unreadable");
  if (!aside) {
    KLOG_WARN(kFlashIdentityTarget,
              "Flash identity file {} cannot be used ({}) and could not be kept aside ({}); this launch uses a new "
              "identity that is not saved",
              path->string(), reason, aside.error().text());
    return generate_flash_identity();
  }
  KLOG_WARN(kFlashIdentityTarget, "Flash identity file {} cannot be used ({}); kept aside as {} and replaced",
            path->string(), reason, aside->string());
  return save_new(generate_flash_identity());
}

std::string build_flash_key(std::string_view identity) {
  unsigned char salt[kSaltLength];
  util::secure_random(salt, sizeof salt);
  const std::string bytes = flash_key_bytes(as_text(salt, sizeof salt), identity);
  // 4 * (47 / 3) + 1 = 61: EVP_EncodeBlock ends its 60 characters with a NUL but does not count
  // it, and the resize cuts it off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Expected<std::string, std::string> decode_flash_key(std::string_view key) {
  if (key.size() != kFlashKeyLength)
    return unexpected(fmt::format("a flash key has 60 characters, not {}", key.size()));
  // EVP_DecodeBlock tolerates surrounding whitespace and '=' padding, so the alphabet is checked
  // beforehand.
  const bool alphabet =
      std::all_of(key.begin(), key.end(), [](char c) { return ascii_alnum(c) || c == '+' || c == '/'; });
  if (!alphabet) return unexpected(std::string("not standard base64 without padding"));
  std::string bytes(kFlashKeyBytes, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
  if (n != static_cast<int>(kFlashKeyBytes)) return unexpected(std::string("not standard base64"));
  const std::string_view salt = std::string_view(bytes).substr(0, kSaltLength);
  const std::string_view masked = std::string_view(bytes).substr(kSaltLength, kFlashIdentityLength);
  const Digest d1 = sha256(std::string(flash_key_constant()).append(salt));
  std::string identity(kFlashIdentityLength, '\0');
  for (std::size_t i = 0; i < kFlashIdentityLength; ++i) {
    identity[i] = static_cast<char>(static_cast<unsigned char>(masked[i]) ^ d1[i]);
  }
  // XOR with the same mask restores the masked bytes, so salt and masked part agree by
  // construction and a difference can lie only in the 8 check bytes. The identity's format is not
  // examined here.
  if (flash_key_bytes(salt, identity) != bytes) return unexpected(std::string("the check does not match"));
  return identity;
}

}  // namespace kestro::launch
