#pragma once

// The content repository on a loopback server, laid out as the launcher addresses it:
//
//   GET /vaziza.json                                        the repository index
//   GET /<uid>/releases/main/<platform>/<version>.json      a release manifest (each part
//                                                           percent-encoded as a path segment)
//   GET /<uid>/hashes/<first two of hash>/<hash>            a file (or assets bundle) by SHA-1
//   GET /api/auth/pre-release                               the pre-release check (404 until set)
//
// Anything not added answers 404. Tests change answers with `server().route(...)` and read what
// was asked from `server().requests()`.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  std::string pre_release_url() const { return server_.url("/api/auth/pre-release"); }
  void set_pre_release(Reply reply) { server_.route("GET", "/api/auth/pre-release", std::move(reply)); }

  void set_index(std::string body);
  void add_manifest(std::string_view uid, std::string_view platform, std::string_view version, std::string body);
  static std::string manifest_path(std::string_view uid, std::string_view platform, std::string_view version);
  // Serves `bytes` under its SHA-1 and returns that hash (40 lowercase hex digits).
  std::string add_file(std::string_view uid, std::string bytes);

 private:
  LoopbackServer server_;
};

// One entry of a test bundle; made with the archive writer so that hostile entries can be made.
struct TarEntry {
  enum class Kind { File, Dir, Symlink, Hardlink };
  std::string path;
  std::string body;  // the file's bytes, or the link's target
  Kind kind = Kind::File;
};
std::string make_tar(const std::vector<TarEntry>& entries);

// 40 lowercase hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

}  // namespace kestro::test
