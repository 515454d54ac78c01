#include "core/settings/app_dirs.hpp"

#include "core/log/logging.hpp"
#include "core/settings/start_on_boot.hpp"
#include "core/util/env.hpp"
#include "core/util/known_folders.hpp"

namespace kestro::settings {

std::optional<std::filesystem::path> config_dir() {
  if (auto v = util::unicode_env("KESTRO_LAUNCHER_CONFIG_DIR")) {
    const std::string_view trimmed = util::trim_unicode(*v);
    if (!trimmed.empty()) return std::filesystem::path(trimmed);
  }
  auto roaming = util::roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "kestro-launcher";
}

std::optional<std::filesystem::path> data_dir() {
  if (auto v = util::unicode_env("KESTRO_LAUNCHER_DATA_DIR")) return std::filesystem::path(*v);
  return roaming_launcher_dir();
}

std::optional<std::filesystem::path> roaming_launcher_dir() {
  auto roaming = util::roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "com.kestro.launcher";
}

std::filesystem::path client_key_dir() {
  const auto roaming = util::roaming_app_data_dir();
  return (roaming ? *roaming : util::temp_dir()) / "kestro";
}

std::filesystem::path telemetry_fallback_file() { return util::temp_dir() / "kestro-launcher-telemetry.json"; }

LauncherPlaces launcher_places() {
  LauncherPlaces places;
  for (auto folder : {config_dir(), data_dir(), log::log_dir(), roaming_launcher_dir()}) {
    if (folder) places.folders.push_back(std::move(*folder));
  }
  places.folders.push_back(client_key_dir());
  if (auto autostart = platform::autostart_folder(startup_registry_key())) {
    places.files.push_back(*autostart / platform::autostart_file_name(kStartupValueName));
  }
  places.files.push_back(telemetry_fallback_file());
  return places;
}

}  // namespace kestro::settings
