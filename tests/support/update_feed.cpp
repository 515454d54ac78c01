/*
 * Plays the publisher of launcher updates: it makes minisign keys and signatures, packs a program
 * into a gzipped tar, and serves the feed and the package from a loopback server. A test signs the
 * package's bytes, then passes package and signature file to `offer`, which publishes them as
 * given. Nothing here checks that they match, so a test can also offer a package with a wrong
 * signature.
 */
#include "support/update_feed.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/updater/minisign.hpp"

namespace kestro::test {

namespace {

std::string bytes_of(const void* data, std::size_t size) { return std::string(static_cast<const char*>(data), size); }

}  // namespace

TestSigningKey::TestSigningKey() {
  // Needed before any key is made. A repeated call returns 1, so only a negative result is a
  // failure.
  if (::sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  ::crypto_sign_keypair(public_key_.data(), secret_key_.data());
  ::randombytes_buf(key_id_.data(), key_id_.size());
}

// The same seed gives the same key pair; the key id is taken as given and is not derived from the
// key.
TestSigningKey::TestSigningKey(const std::array<std::uint8_t, 32>& seed, const std::array<std::uint8_t, 8>& key_id)
    : key_id_(key_id) {
  if (::sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  ::crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
}

// Encoded twice: the inner line holds 42 bytes (2 of algorithm, 8 of key id, 32 of key) as 56
// characters, and the whole two-line key file is then encoded again.
std::string TestSigningKey::public_key_config() const {
  const std::string line =
      updater::base64_encode("Ed" + bytes_of(key_id_.data(), 8) + bytes_of(public_key_.data(), 32));
  const std::string file =
      "untrusted comment: minisign public key " + updater::key_id_text(key_id_) + "\n" + line + "\n";
  return updater::base64_encode(file);
}

std::string TestSigningKey::sign(std::string_view data, bool prehashed, std::string_view trusted_comment) const {
  std::string message(data);
  // A prehashed signature covers the 64-byte BLAKE2b digest and is tagged "ED"; otherwise the data
  // itself is signed and the tag is "Ed". Tag and message must change together.
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    ::crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
    message = bytes_of(digest.data(), digest.size());
  }
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  ::crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key_.data());
  const std::string sig_bytes = bytes_of(sig.data(), sig.size());
  // The second signature covers the first one's 64 raw bytes followed by the comment's text,
  // without its "trusted comment: " label. Neither can be changed or swapped alone without
  // breaking it.
  const std::string global_message = sig_bytes + std::string(trusted_comment);
  std::array<unsigned char, crypto_sign_BYTES> global{};
  ::crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), secret_key_.data());
  return "untrusted comment: signature from the test key\n" +
         updater::base64_encode((prehashed ? "ED" : "Ed") + bytes_of(key_id_.data(), 8) + sig_bytes) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
         updater::base64_encode(bytes_of(global.data(), global.size())) + "\n";
}

// The time stamp is fixed and Ed25519 is deterministic, so the same key, package and version give
// the same signature file.
std::string TestSigningKey::sign_release(std::string_view package, std::string_view version, bool prehashed) const {
  return sign(package, prehashed, "timestamp:1765000000\tfile:kestro-launcher.tar.gz\tversion:" + std::string(version));
}

std::string make_launcher_package(std::string_view program) {
  // libarchive writes into this buffer and cannot grow it, so 64 KiB beyond the program's size
  // leaves room for the tar headers, README, padding and gzip framing.
  std::string out(program.size() + (64u << 10), '\0');
  std::size_t used = 0;
  archive* a = ::archive_write_new();
  ::archive_write_add_filter_gzip(a);
  // No time stamp in the gzip header: the same program makes the same package, so a signature
  // made over one call's package fits another's.
  ::archive_write_set_filter_option(a, "gzip", "timestamp", nullptr);
  ::archive_write_set_format_pax_restricted(a);
  ::archive_write_set_bytes_in_last_block(a, 1);
  if (::archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error("cannot make a package");
  }
  // The size has to be set before the header is written, because a tar header records it ahead of
  // the data.
  const auto add = [a](const char* name, std::string_view bytes, int mode) {
    archive_entry* e = ::archive_entry_new();
    ::archive_entry_set_pathname(e, name);
    ::archive_entry_set_filetype(e, AE_IFREG);
    ::archive_entry_set_perm(e, mode);
    ::archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    ::archive_write_header(a, e);
    ::archive_write_data(a, bytes.data(), bytes.size());
    ::archive_entry_free(e);
  };
  add("README", "The Kestro Launcher\n", 0644);
  add("kestro-launcher", program, 0755);
  ::archive_write_close(a);
  ::archive_write_free(a);
  // Cut only after the close, which flushes the last compressed bytes and so settles `used`.
  out.resize(used);
  return out;
}

FakeUpdateFeed::FakeUpdateFeed(LoopbackServer::Tls tls) : server_(tls) {}

void FakeUpdateFeed::offer(const std::string& version, std::string package, const std::string& signature_file,
                           std::optional<std::string> notes, std::optional<std::string> pub_date) {
  // Lists of pairs that start with a string become JSON objects. The signature field carries the
  // whole signature file in base64, so its line breaks need no escaping.
  nlohmann::json feed = {
      {"version", version},
      {"platforms",
       {{"linux-x86_64", {{"url", package_url()}, {"signature", updater::base64_encode(signature_file)}}},
        {"windows-x86_64", {{"url", server_.url("/packages/other.zip")}, {"signature", "AAAA"}}}}}};
  // Absent notes are sent as an explicit null, while an absent publication date leaves its key out
  // altogether.
  feed["notes"] = notes ? nlohmann::json(*notes) : nlohmann::json(nullptr);
  if (pub_date) feed["pub_date"] = *pub_date;
  set_feed(Reply::json(200, feed.dump()));
  Reply reply = Reply::with_status(200).with_header("Content-Type", "application/gzip");
  reply.body = std::move(package);
  set_package(std::move(reply));
}

void FakeUpdateFeed::set_feed(Reply reply) { server_.route("GET", "/launcher/update.json", std::move(reply)); }

void FakeUpdateFeed::set_package(Reply reply) {
  server_.route("GET", "/packages/kestro-launcher.tar.gz", std::move(reply));
}

std::size_t FakeUpdateFeed::requests_for(std::string_view path) const {
  std::size_t n = 0;
  // Only an exact match of the path counts.
  for (const auto& r : server_.requests()) n += r.path == path ? 1 : 0;
  return n;
}

}  // namespace kestro::test
