#pragma once

// The launcher's own self-update service: it reads the update feed at the configured endpoint,
// compares the feed's version with the running one, downloads this platform's package with
// progress callbacks, checks its minisign signature against the configured public key, and
// installs it by replacing the launcher program beside the running one. Nothing is installed
// whose signature and global signature do not verify, nor a package whose signed version (the
// "version:" field of the trusted comment) is not newer than the running one or differs from the
// version the feed announced; without a usable public key no updater is made at all.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/runtime.hpp"
#include "core/runtime/task.hpp"
#include "core/updater/minisign.hpp"
#include "core/updater/version.hpp"
#include "core/util/expected.hpp"

namespace kestro::net {
class Client;
}  // namespace kestro::net

namespace kestro::updater {

struct UpdaterConfig {
  // The feed's URL: https, or http to a loopback host.
  std::string endpoint;
  // Base64 of a minisign public-key file.
  std::string pubkey;
  // The running launcher's version.
  std::string current_version;
  // The program an install replaces.
  std::filesystem::path install_target;
};

// A release newer than the running launcher, as the feed describes it.
struct Release {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  // In feed_date_text's form.
  std::optional<std::string> date;
  std::string package_url;
  // The text of the package's signature file.
  std::string signature;
  // Why the release can never be installed, found before its package is fetched: its signature
  // names another key, its trusted comment does not verify, or it is signed as another version.
  std::optional<std::string> refusal;
};

// Why a download or an install failed. `unverified`: the package or its signature did not
// check out, so the same release would fail again.
struct UpdateFailure {
  std::string text;
  bool unverified = false;
};

// Called once per received piece of the package, with its length and the size the server
// announced (none when it announced none).
using ChunkCallback = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;
// Called once after the last piece, before the signature is checked.
using FinishCallback = std::function<void()>;

class PlatformUpdater {
 public:
  // Fails with a text when the endpoint, the public key or the running version is unusable.
  static Expected<PlatformUpdater, std::string> create(UpdaterConfig config);

  // None when the feed offers nothing newer than the running version. A release whose signature
  // already shows it cannot be installed comes with its refusal.
  Task<Expected<std::optional<Release>, std::string>> check() const;

  // The package of `release`, whole, once its signature and signed version are checked.
  Task<Expected<std::string, UpdateFailure>> download(const Release& release, ChunkCallback on_chunk,
                                                      FinishCallback on_finish) const;

  // Checks `package` against `signature` and the announced `version` again and replaces the
  // program with the one it holds. Blocking: run it on the blocking pool.
  Expected<void, UpdateFailure> install(std::string_view package, std::string_view signature,
                                        std::string_view version) const;

  // download, then install on the runtime's blocking pool.
  Task<Expected<void, UpdateFailure>> download_and_install(Runtime& rt, const Release& release, ChunkCallback on_chunk,
                                                           FinishCallback on_finish) const;

  const UpdaterConfig& config() const noexcept { return config_; }

 private:
  // The signed version against the running one and the one the feed announced.
  Expected<void, std::string> check_signed_version(std::string_view trusted_comment, std::string_view announced) const;
  Expected<void, std::string> check_package(std::string_view package, std::string_view signature,
                                            std::string_view announced) const;

  PlatformUpdater(UpdaterConfig config, MinisignPublicKey key, Version current, std::shared_ptr<net::Client> feed,
                  std::shared_ptr<net::Client> packages);

  UpdaterConfig config_;
  MinisignPublicKey key_;
  Version current_;
  std::shared_ptr<net::Client> feed_client_;
  std::shared_ptr<net::Client> package_client_;
};

}  // namespace kestro::updater
