/*
 * Builds the address of a release manifest under the content root and fetches it with one JSON GET
 * capped at kManifestMaxBytes. A failed fetch comes back as a GameUpdaterError, which keeps a kind
 * and the bare text; the words in front of that text are added only when it is displayed.
 */
#include "core/gamefiles/game_updater.hpp"

#include <fmt/format.h>

#include "core/net/endpoints.hpp"
#include "core/net/url.hpp"
#include "core/util/error_text.hpp"

namespace kestro::gamefiles {

GameUpdaterError::GameUpdaterError(net::HttpClientError e) : kind_(Kind::Http), text_(e.display()) {}

std::string GameUpdaterError::display() const {
  switch (kind_) {
    case Kind::Http:
      return util::http_error_text(text_);
    case Kind::Io:
      return util::io_error_text(text_);
    case Kind::Json:
      return util::json_error_text(text_);
    case Kind::GameNotInstalled:
      break;
  }
  return "Game not installed";
}

GameUpdater new_game_updater() { return GameUpdater{net::build_transfer_http_client(), net::content_root_url()}; }

std::string manifest_url(const std::string& content_root, const std::string& uid, const std::string& platform,
                         const std::string& version) {
  // Encoding each part by itself keeps a "/" inside it from adding a segment: a version "1/2" goes
  // in as "1%2F2". The root goes in as it stands.
  return fmt::format("{}/{}/releases/main/{}/{}.json", content_root, net::percent_encode_segment(uid),
                     net::percent_encode_segment(platform), net::percent_encode_segment(version));
}

// `updater` is held by reference and must outlive the task; the three texts are copies that live
// in the coroutine.
Task<Expected<GameManifest, GameUpdaterError>> fetch_remote_manifest(const GameUpdater& updater, std::string uid,
                                                                     std::string platform, std::string version) {
  auto manifest = co_await net::get_json<GameManifest>(
      updater.http, manifest_url(updater.content_root, uid, platform, version), kManifestMaxBytes);
  if (!manifest) co_return unexpected(GameUpdaterError(std::move(manifest.error())));
  co_return std::move(*manifest);
}

}  // namespace kestro::gamefiles
