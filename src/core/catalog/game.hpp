#pragma once

// The game record through which the UI sees one game of the catalogue, and its list writer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog/download_progress.hpp"
#include "core/catalog/game_settings.hpp"
#include "core/catalog/news_status.hpp"
#include "core/catalog/release_info.hpp"
#include "core/catalog/repository_index.hpp"
#include "core/json/codec.hpp"

namespace kestro::catalog {

enum class GameStatus { NotInstalled, Installed, Downloading, Paused, UpdateAvailable, Updating, Running, Error };
constexpr auto json_enum(const GameStatus*) {
  using E = GameStatus;
  return json::enumeration<E>(
      "GameStatus", std::pair{std::string_view("not-installed"), E::NotInstalled},
      std::pair{std::string_view("installed"), E::Installed},
      std::pair{std::string_view("downloading"), E::Downloading}, std::pair{std::string_view("paused"), E::Paused},
      std::pair{std::string_view("update-available"), E::UpdateAvailable},
      std::pair{std::string_view("updating"), E::Updating}, std::pair{std::string_view("running"), E::Running},
      std::pair{std::string_view("error"), E::Error});
}

// A plain value: every holder owns its own copy. Optional members without a value are left out
// of the written record.
struct Game {
  std::string uid;
  std::uint32_t game_id = 0;
  std::string name;
  std::int32_t order = 0;
  std::string version;
  std::optional<std::string> icon;
  std::optional<std::string> background;
  std::optional<std::string> logo;
  std::string accent_color = "#D4AF37";
  std::optional<std::string> auth_url;
  std::optional<std::string> config_url;
  bool is_new = false;
  GameStatus status = GameStatus::NotInstalled;
  std::optional<DownloadProgress> download_info;
  std::vector<GameNews> news;
  std::optional<GameServerStatus> server_status;
  GameSettings settings;
  std::optional<ReleaseInfo> release_info;
  // Empty when installed but the version cannot be read.
  std::optional<std::string> installed_version;
  std::optional<std::string> latest_version;
  bool pre_release = false;
  bool assets_ready = false;
  std::optional<ServerMap> servers;
  std::optional<std::string> executable_metadata;
  std::optional<std::uint64_t> last_updated;  // milliseconds since the Unix epoch
  // Not written: the settings file is there but the last refresh could not use it, so `settings`
  // are not what it holds and no settings change is saved over it until a refresh reads it.
  bool settings_unread = false;
  bool operator==(const Game&) const = default;
};
constexpr auto json_record(const Game*) {
  using R = Game;
  return json::record<R>(
      "Game", json::field("uid", &R::uid), json::field("gameId", &R::game_id), json::field("name", &R::name),
      json::field("order", &R::order), json::field("version", &R::version), json::field("icon", &R::icon),
      json::field("background", &R::background), json::field("logo", &R::logo),
      json::field("accentColor", &R::accent_color), json::field("authUrl", &R::auth_url),
      json::field("configUrl", &R::config_url), json::field("isNew", &R::is_new), json::field("status", &R::status),
      json::field("downloadInfo", &R::download_info), json::field("news", &R::news),
      json::field("serverStatus", &R::server_status), json::field("settings", &R::settings),
      json::field("releaseInfo", &R::release_info), json::field("installedVersion", &R::installed_version),
      json::field("latestVersion", &R::latest_version), json::field("preRelease", &R::pre_release),
      json::field("assetsReady", &R::assets_ready), json::field("servers", &R::servers),
      json::field("executableMetadata", &R::executable_metadata), json::field("lastUpdated", &R::last_updated));
}

// The compact JSON array the UI receives (command results and the games events).
std::string serialize_game_list(const std::vector<Game>& games);

// Writes game lists exactly as serialize_game_list does, keeping each game's text for the next
// list: a game equal in every field to one written last time is not written again. Games are
// matched by position first (a refresh mostly lists the same games in the same order, so nothing
// is built or moved) and by uid only where the list changed. Not safe for use from several threads
// at once.
class GameListWriter {
 public:
  std::string write(const std::vector<Game>& games);

 private:
  struct Written {
    Game game;
    std::string text;
  };
  // Where the uids of the list changed: each game takes the text of an equal one of the last list.
  void rematch(const std::vector<Game>& games);

  // The games of the last list written, in its order.
  std::vector<Written> written_;
};

// A deep copy that shares nothing with its source.
Game clone_game(const Game& game);
std::vector<Game> clone_game_list(const std::vector<Game>& games);

}  // namespace kestro::catalog
