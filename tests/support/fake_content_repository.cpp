#include "support/fake_content_repository.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/sha.h>

#include <stdexcept>

#include <fmt/format.h>

#include "core/net/url.hpp"

namespace kestro::test {

FakeContentRepository::FakeContentRepository(LoopbackServer::Tls tls) : server_(tls) {}

void FakeContentRepository::set_index(std::string body) {
  server_.route("GET", "/vaziza.json", Reply::json(200, std::move(body)));
}

std::string FakeContentRepository::manifest_path(std::string_view uid, std::string_view platform,
                                                 std::string_view version) {
  return fmt::format("/{}/releases/main/{}/{}.json", net::percent_encode_segment(uid),
                     net::percent_encode_segment(platform), net::percent_encode_segment(version));
}

void FakeContentRepository::add_manifest(std::string_view uid, std::string_view platform, std::string_view version,
                                         std::string body) {
  server_.route("GET", manifest_path(uid, platform, version), Reply::json(200, std::move(body)));
}

std::string FakeContentRepository::add_file(std::string_view uid, std::string bytes) {
  const std::string hash = sha1_hex(bytes);
  server_.route("GET", fmt::format("/{}/hashes/{}/{}", uid, hash.substr(0, 2), hash),
                Reply::text(200, std::move(bytes), "application/octet-stream"));
  return hash;
}

std::string make_tar(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  auto write = [](struct archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, write, nullptr) != ARCHIVE_OK) throw std::runtime_error("tar open");
  for (const TarEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, 0644);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.body.size()));
        break;
      case TarEntry::Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.body.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.body.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == TarEntry::Kind::File) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace kestro::test
