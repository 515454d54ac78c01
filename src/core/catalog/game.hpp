#pragma once

// The game record through which the UI sees one game of the catalogue, and its list writer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog/game_settings.hpp"
#include "core/catalog/news_status.hpp"
#include "core/catalog/release_info.hpp"
#include "core/catalog/repository_index.hpp"
#include "core/files/download_progress.hpp"
#include "core/json/codec.hpp"

namespace kestro::catalog {

enum class GameStatus { NotInstalled, Installed, Downloading, Paused, UpdateAvailable, Updating, Running, Error };
constexpr auto json_enum(const GameStatus*) {
  using E = GameStatus;
  return json::enumeration<E>("GameStatus", std::pair{std::string_view("not-installed"), E::NotInstalled},
                              std::pair{std::string_view("installed"), E::Installed},
                              std::pair{std::string_view("downloading"), E::Downloading},
                              std::pair{std::string_view("paused"), E::Paused},
                              std::pair{std::string_view("update-available"), E::UpdateAvailable},
                              std::pair{std::string_view("updating"), E::Updating},
                              std::pair{std::string_view("running"), E::Running},
                              std::pair{std::string_view("error"), E::Error});
}

// A plain value: every holder owns its own copy. Optional members without a value are left out
// of the written record.
struct Game {
  std::string uid;
  std::uint32_t gameId = 0;
  std::string name;
  std::int32_t order = 0;
  std::string version;
  std::optional<std::string> icon;
  std::optional<std::string> background;
  std::optional<std::string> logo;
  std::string accentColor = "#D4AF37";
  std::optional<std::string> authUrl;
  std::optional<std::string> configUrl;
  bool isNew = false;
  GameStatus status = GameStatus::NotInstalled;
  std::optional<files::DownloadProgress> downloadInfo;
  std::vector<GameNews> news;
  std::optional<GameServerStatus> serverStatus;
  GameSettings settings;
  std::optional<ReleaseInfo> releaseInfo;
  // Empty when installed but the version cannot be read.
  std::optional<std::string> installedVersion;
  std::optional<std::string> latestVersion;
  bool preRelease = false;
  bool assetsReady = false;
  std::optional<ServerMap> servers;
  std::optional<std::string> executableMetadata;
  std::optional<std::uint64_t> lastUpdated;  // milliseconds since the Unix epoch
  bool operator==(const Game&) const = default;
};
constexpr auto json_record(const Game*) {
  using R = Game;
  return json::record<R>(
      "Game", json::field("uid", &R::uid), json::field("gameId", &R::gameId), json::field("name", &R::name),
      json::field("order", &R::order), json::field("version", &R::version), json::field("icon", &R::icon),
      json::field("background", &R::background), json::field("logo", &R::logo),
      json::field("accentColor", &R::accentColor), json::field("authUrl", &R::authUrl),
      json::field("configUrl", &R::configUrl), json::field("isNew", &R::isNew), json::field("status", &R::status),
      json::field("downloadInfo", &R::downloadInfo), json::field("news", &R::news),
      json::field("serverStatus", &R::serverStatus), json::field("settings", &R::settings),
      json::field("releaseInfo", &R::releaseInfo), json::field("installedVersion", &R::installedVersion),
      json::field("latestVersion", &R::latestVersion), json::field("preRelease", &R::preRelease),
      json::field("assetsReady", &R::assetsReady), json::field("servers", &R::servers),
      json::field("executableMetadata", &R::executableMetadata), json::field("lastUpdated", &R::lastUpdated));
}

// The compact JSON array the UI receives (command results and the games events).
std::string serialize_game_list(const std::vector<Game>& games);

// A deep copy that shares nothing with its source.
Game clone_game(const Game& game);
std::vector<Game> clone_game_list(const std::vector<Game>& games);

}  // namespace kestro::catalog
