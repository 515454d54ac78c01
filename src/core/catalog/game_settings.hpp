#pragma once

// Per-game settings: the record, its file under the data directory, and the options record of
// the clean uninstall.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalog/errors.hpp"
#include "core/json/codec.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/expected.hpp"

namespace kestro::catalog {

struct GameGraphicsSettings {
  std::string preset;
  std::string resolution;
  bool fullscreen = false;
  bool vsync = false;
  bool operator==(const GameGraphicsSettings&) const = default;
};
constexpr auto json_record(const GameGraphicsSettings*) {
  using R = GameGraphicsSettings;
  return json::record<R>("GameGraphicsSettings", json::field("preset", &R::preset),
                         json::field("resolution", &R::resolution), json::field("fullscreen", &R::fullscreen),
                         json::field("vsync", &R::vsync));
}

// Every key may be missing (it takes the default below); "location" is read as `installPath`.
struct GameSettings {
  std::string install_path;
  std::string platform = "x64";
  std::optional<std::string> custom_executable;
  std::string language = "fr";
  bool auto_update = true;
  std::int32_t auto_connect_type = 1;
  std::optional<GameGraphicsSettings> graphics;
  std::optional<std::string> accent_color_override;
  std::optional<std::string> selected_server;
  bool operator==(const GameSettings&) const = default;
};
constexpr auto json_record(const GameSettings*) {
  using R = GameSettings;
  return json::record<R>("GameSettings", json::field("installPath", &R::install_path).defaulted().or_alias("location"),
                         json::field("platform", &R::platform).defaulted(),
                         json::field("customExecutable", &R::custom_executable).defaulted(),
                         json::field("language", &R::language).defaulted(),
                         json::field("autoUpdate", &R::auto_update).defaulted(),
                         json::field("autoConnectType", &R::auto_connect_type).defaulted(),
                         json::field("graphics", &R::graphics).defaulted(),
                         json::field("accentColorOverride", &R::accent_color_override).defaulted(),
                         json::field("selectedServer", &R::selected_server).defaulted());
}

struct UninstallOptions {
  bool remove_logs = false;
  bool remove_cache = false;
  bool operator==(const UninstallOptions&) const = default;
};
constexpr auto json_record(const UninstallOptions*) {
  using R = UninstallOptions;
  return json::record<R>("UninstallOptions", json::field("removeLogs", &R::remove_logs),
                         json::field("removeCache", &R::remove_cache));
}

// The operating-system key under which the content repository publishes the builds this
// launcher runs; manifests are addressed by it.
std::string_view platform_key() noexcept;

// The data directory (settings::data_dir()): KESTRO_LAUNCHER_DATA_DIR trimmed and made absolute
// when it is not blank, else the roaming folder joined with "com.kestro.launcher".
Expected<std::filesystem::path, RepositoryError> data_dir();

// <data dir>/repositories/<uid>/settings.json; the uid must be a plain folder name.
Expected<std::filesystem::path, RepositoryError> game_settings_path(std::string_view uid);

// What a game's settings file may hold: its reader refuses a larger file and its writer never
// writes one.
inline constexpr std::uint64_t kGameSettingsMaxBytes = 1ull << 20;

// The pretty form the settings file holds.
std::string settings_file_text(const GameSettings& settings);

// Writes the game's settings file whole (folders created). The file is replaced atomically, so
// a crash or a full disk leaves the previous settings rather than a torn file.
Expected<void, RepositoryError> save_game_settings_now(std::string_view uid, const GameSettings& settings);

}  // namespace kestro::catalog
