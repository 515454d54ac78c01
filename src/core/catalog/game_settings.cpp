/*
 * Builds the path and text of a game's settings file and saves it. A save resolves the path,
 * serialises the record and then writes it, stopping at the first failure, so a bad uid or a
 * record that cannot be serialised leaves the disk untouched.
 */
#include "core/catalog/game_settings.hpp"

#include "core/catalog/names.hpp"
#include "core/json/json.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/settings/app_dirs.hpp"

namespace kestro::catalog {

std::string_view platform_key() noexcept { return "windows"; }

Expected<std::filesystem::path, RepositoryError> data_dir() {
  auto dir = settings::data_dir();
  if (!dir) return unexpected(RepositoryError::data_dir_not_found());
  return std::move(*dir);
}

Expected<std::filesystem::path, RepositoryError> game_settings_path(std::string_view uid) {
  // Checked before the uid becomes a folder name in the path, so a refused uid never reaches
  // join_names.
  if (auto ok = check_game_uid(uid); !ok) return unexpected(RepositoryError(ok.error()));
  auto dir = data_dir();
  if (!dir) return unexpected(dir.error());
  return join_names(dir->native(), {"repositories", uid, "settings.json"});
}

std::string settings_file_text(const GameSettings& settings) { return json::to_pretty(settings); }

Expected<void, RepositoryError> save_game_settings_now(std::string_view uid, const GameSettings& settings) {
  auto path = game_settings_path(uid);
  if (!path) return unexpected(path.error());
  std::string text;
  try {
    // Serialising reports failure by throwing json::Error, turned here into the error value
    // callers expect.
    text = settings_file_text(settings);
  } catch (const json::Error& e) {
    return unexpected(RepositoryError(e));
  }
  if (auto written = persist::write_store_file(*path, text, kGameSettingsMaxBytes); !written)
    return unexpected(RepositoryError(written.error()));
  return {};
}

}  // namespace kestro::catalog
