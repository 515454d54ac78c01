#pragma once

// The game updater's side of the content repository: the release manifests it fetches.

#include <string>

#include "core/gamefiles/manifest.hpp"
#include "core/net/http_client.hpp"
#include "core/util/expected.hpp"
#include "core/util/io_error.hpp"

namespace kestro::gamefiles {

class GameUpdaterError {
 public:
  enum class Kind { Http, Io, Json, GameNotInstalled };

  GameUpdaterError(net::HttpClientError e);  // NOLINT: converts like the updater expects
  GameUpdaterError(const util::IoError& e) : kind_(Kind::Io), text_(e.text()) {}  // NOLINT
  GameUpdaterError(const json::Error& e) : kind_(Kind::Json), text_(e.text()) {}  // NOLINT
  static GameUpdaterError game_not_installed() { return GameUpdaterError(Kind::GameNotInstalled); }

  Kind kind() const noexcept { return kind_; }
  // "HTTP error: {}", "IO error: {}", "JSON error: {}" or "Game not installed".
  std::string display() const;

 private:
  explicit GameUpdaterError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
};

struct GameUpdater {
  net::HttpClient http;
  // The content repository's root, without a trailing "/".
  std::string content_root;
};

// A new updater with its own HTTP client and the configured content root.
GameUpdater new_game_updater();

// "<root>/<uid>/releases/main/<platform>/<version>.json", each part percent-encoded as one path
// segment so that no text from the index can reshape the URL.
std::string manifest_url(const std::string& content_root, const std::string& uid, const std::string& platform,
                         const std::string& version);

// GET of the release manifest; a body that is not a manifest is an HTTP error of the transport
// kind carrying the decode failure.
Task<Expected<GameManifest, GameUpdaterError>> fetch_remote_manifest(const GameUpdater& updater, std::string uid,
                                                                     std::string platform, std::string version);

}  // namespace kestro::gamefiles
