#pragma once

// The content repository on a loopback server, laid out as the launcher addresses it:
//
//   GET /vaziza.json                                        the repository index
//   GET /<uid>/releases/main/<platform>/<version>.json      a release manifest (each part
//                                                           percent-encoded as a path segment)
//   GET /<uid>/hashes/<first two of hash>/<hash>            a file (or assets bundle) by SHA-1
//
// Anything not added answers 404. Tests change answers with `server().route(...)` and read what
// was asked from `server().requests()`.

#include <string>
#include <string_view>

#include "support/loopback_server.hpp"

namespace kestro::test {

class FakeContentRepository {
 public:
  explicit FakeContentRepository(LoopbackServer::Tls tls = LoopbackServer::Tls::Off);
  FakeContentRepository(const FakeContentRepository&) = delete;
  FakeContentRepository& operator=(const FakeContentRepository&) = delete;

  LoopbackServer& server() noexcept { return server_; }
  // The content root: manifests and files hang below it.
  std::string root() const { return server_.origin(); }
  std::string index_url() const { return server_.url("/vaziza.json"); }

  void set_index(std::string body);
  void add_manifest(std::string_view uid, std::string_view platform, std::string_view version, std::string body);
  static std::string manifest_path(std::string_view uid, std::string_view platform, std::string_view version);
  // Serves `bytes` under its SHA-1 and returns that hash (40 lowercase hex digits).
  std::string add_file(std::string_view uid, std::string bytes);

 private:
  LoopbackServer server_;
};

// 40 lowercase hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

}  // namespace kestro::test
