/*
 * Reads minisign keys and signature files and verifies data against them with libsodium.
 * parse_public_key yields the key that the two checking functions need. Both go through
 * read_signature_file, which tests the form, the key id and the global signature; verify_signature
 * then tests the signature over the data as well. On success they return the trusted comment,
 * which the global signature covers, unlike the untrusted first line.
 */
#include "core/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace kestro::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kSignatureBytes = 64;

// sodium_init returns 0 on the first start, 1 when already started and a negative value on
// failure. The static keeps that one result for later calls.
bool sodium_ready() {
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

// The lines of a small text file, without their line ends (LF or CRLF); a final line end adds
// no empty line.
std::vector<std::string_view> text_lines(std::string_view text) {
  // The entries are views into `text`, which must outlive them. Blank lines inside count:
  // "a\n\nb\n" gives "a", "" and "b", which matters to the callers' line counts.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool verify_detached(const std::uint8_t* sig, std::string_view message, const MinisignPublicKey& key) {
  return ::crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                       key.key.data()) == 0;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // The computed length includes a closing zero byte, which the resize below cuts off: 3 bytes
  // need 5 places and leave 4 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  ::sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // This is an upper bound that leaves room for a partial last group: 8 characters get 9 bytes,
  // though they decode to 6 at most.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first foreign character without failing, so the
  // end must be compared to reject trailing text.
  if (::sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string key_id_text(const MinisignKeyId& id) {
  std::uint64_t n = 0;
  // The id is read as a little-endian number, last byte first: the bytes 01 02 03 04 05 06 07 08
  // print as "0807060504030201".
  for (std::size_t i = id.size(); i-- > 0;) n = (n << 8) | id[i];
  return fmt::format("{:016X}", n);
}

// Two layers of base64 are undone: the configured text holds a whole key file, and that file's
// second line holds the key itself.
Expected<MinisignPublicKey, std::string> parse_public_key(std::string_view configured) {
  if (configured.empty()) return unexpected(std::string("no public key is configured"));
  const auto file = base64_decode(configured);
  if (!file) return unexpected(std::string("the public key is not base64 text"));
  const auto lines = text_lines(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return unexpected(std::string("the public key is not a minisign public-key file"));
  }
  const auto raw = base64_decode(lines[1]);
  // The 42 bytes are the algorithm mark, the key id from byte 2 and the key from byte 10.
  if (!raw || raw->size() != 2 + 8 + 32 || !raw->starts_with("Ed")) {
    return unexpected(std::string("the public key line is not an Ed25519 minisign key"));
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

namespace {

// The first two fields hold decoded bytes, not base64 text. `comment` is a view into the caller's
// signature text, so the public functions copy it before returning.
struct SignatureFile {
  std::string signature_line;  // "ED" or "Ed", the key id and the signature
  std::string global;
  std::string_view comment;
};

// The signature file's form, its key id and its global signature (over the signature and the
// trusted comment): everything but the signature over the data.
Expected<SignatureFile, std::string> read_signature_file(const MinisignPublicKey& key, std::string_view signature) {
  if (!sodium_ready()) return unexpected(std::string("the signature library could not start"));
  const auto lines = text_lines(signature);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return unexpected(std::string("malformed signature: not a minisign signature file"));
  }
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 2 + 8 + kSignatureBytes) {
    return unexpected(std::string("malformed signature: bad signature line"));
  }
  const std::string_view algorithm(raw->data(), 2);
  if (algorithm != "ED" && algorithm != "Ed") {
    return unexpected(std::string("malformed signature: unsupported signature algorithm"));
  }
  MinisignKeyId id{};
  std::memcpy(id.data(), raw->data() + 2, 8);
  // A differing key id ends the check with both ids in the message, before any signature is
  // verified.
  if (id != key.key_id) {
    return unexpected(fmt::format("the package is signed with another key ({}, expected {})", key_id_text(id),
                                  key_id_text(key.key_id)));
  }
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != kSignatureBytes) {
    return unexpected(std::string("malformed signature: bad global signature line"));
  }
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  // The signed message is the 64 signature bytes followed directly by the comment without its
  // prefix. Changing either one breaks the global signature.
  std::string signed_comment(raw->data() + 10, kSignatureBytes);
  signed_comment.append(comment);
  if (!verify_detached(reinterpret_cast<const std::uint8_t*>(global->data()), signed_comment, key)) {
    return unexpected(std::string("trusted comment verification failed"));
  }
  return SignatureFile{std::move(*raw), std::move(*global), comment};
}

}  // namespace

// Needs no package data, so success says nothing yet about the package; that takes
// verify_signature.
Expected<std::string, std::string> check_signature_file(const MinisignPublicKey& key, std::string_view signature) {
  auto file = read_signature_file(key, signature);
  if (!file) return unexpected(std::move(file.error()));
  return std::string(file->comment);
}

Expected<std::string, std::string> verify_signature(const MinisignPublicKey& key, std::string_view signature,
                                                    std::string_view data) {
  auto file = read_signature_file(key, signature);
  if (!file) return unexpected(std::move(file.error()));
  const std::string_view algorithm(file->signature_line.data(), 2);
  const auto* sig = reinterpret_cast<const std::uint8_t*>(file->signature_line.data() + 10);
  bool good = false;
  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself. read_signature_file has
  // refused other marks, so the else branch can only mean "Ed".
  if (algorithm == "ED") {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_state st;
    ::crypto_generichash_init(&st, nullptr, 0, digest.size());
    ::crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    ::crypto_generichash_final(&st, digest.data(), digest.size());
    good = verify_detached(sig, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), key);
  } else {
    good = verify_detached(sig, data, key);
  }
  if (!good) return unexpected(std::string("signature verification failed"));
  return std::string(file->comment);
}

}  // namespace kestro::updater
