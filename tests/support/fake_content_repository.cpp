#include "support/fake_content_repository.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "core/net/url.hpp"

namespace kestro::test {

FakeContentRepository::FakeContentRepository(LoopbackServer::Tls tls) : server_(tls) {}

void FakeContentRepository::set_index(std::string body) { server_.route("GET", "/vaziza.json", Reply::json(200, std::move(body))); }

std::string FakeContentRepository::manifest_path(std::string_view uid, std::string_view platform, std::string_view version) {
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

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace kestro::test
