#pragma once

// The launcher's update feed on a loopback HTTPS server, with a signing key made for the test:
//
//   TestSigningKey key;                                   // its public_key_config() goes into
//   FakeUpdateFeed feed;                                  //   the application configuration
//   auto package = make_launcher_package("#!/bin/sh\n");  // a .tar.gz holding kestro-launcher
//   feed.offer("9.0.0", package, key.sign_release(package, "9.0.0"));
//   ... KESTRO_LAUNCHER_UPDATE_URL=feed.feed_url() ...
//
// GET /launcher/update.json answers the feed document, GET /packages/kestro-launcher.tar.gz the
// package; set_feed and set_package answer something else instead.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/loopback_server.hpp"

namespace kestro::test {

// A minisign key pair and key id, new for each object.
class TestSigningKey {
 public:
  TestSigningKey();
  // The key made from this Ed25519 seed, with this key id.
  TestSigningKey(const std::array<std::uint8_t, 32>& seed, const std::array<std::uint8_t, 8>& key_id);

  // Base64 of the public-key file, the form the application configuration holds.
  std::string public_key_config() const;
  // The signature file over `data`: over its BLAKE2b-512 digest ("ED") or, legacy, over the data
  // itself ("Ed").
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:1765000000\tfile:kestro-launcher.tar.gz") const;
  // The signature file the release tooling makes: its trusted comment names `version`.
  std::string sign_release(std::string_view package, std::string_view version, bool prehashed = true) const;

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

// A .tar.gz holding `program` as the regular file "kestro-launcher" (mode 0755), after a file
// "README" that the install leaves alone.
std::string make_launcher_package(std::string_view program);

class FakeUpdateFeed {
 public:
  // Over HTTPS with the test CA unless told otherwise (a child process cannot trust that CA; the
  // launcher takes a plain-HTTP feed on a loopback host).
  explicit FakeUpdateFeed(LoopbackServer::Tls tls = LoopbackServer::Tls::On);

  LoopbackServer& server() noexcept { return server_; }
  std::string feed_url() const { return server_.url("/launcher/update.json"); }
  std::string package_url() const { return server_.url("/packages/kestro-launcher.tar.gz"); }

  // Offers `version` with this package and signature file (base64-encoded into the feed).
  void offer(const std::string& version, std::string package, const std::string& signature_file,
             std::optional<std::string> notes = "Bug fixes",
             std::optional<std::string> pub_date = "2026-12-01T10:20:30Z");
  void set_feed(Reply reply);
  void set_package(Reply reply);

  std::size_t requests_for(std::string_view path) const;

 private:
  LoopbackServer server_;
};

}  // namespace kestro::test
