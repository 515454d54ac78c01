#include "core/settings/app_dirs.hpp"

#include <string_view>
#include <system_error>

#include "core/log/logging.hpp"
#include "core/settings/start_on_boot.hpp"
#include "core/util/env.hpp"
#include "core/util/known_folders.hpp"

namespace kestro::settings {

namespace {

// The folder one of the two folder variables names, or `otherwise` when it names none (unset,
// blank, not valid UTF-8). The value is trimmed, and a relative one is made absolute from the
// working folder here, so that the stores, the folder locks and the export guard all see the one
// folder the launcher writes into (the launcher never changes its working folder). None when the
// working folder cannot be told.
template <class Otherwise>
std::optional<std::filesystem::path> named_folder(const char* variable, Otherwise otherwise) {
  const auto value = util::unicode_env(variable);
  const std::string_view trimmed = value ? util::trim_unicode(*value) : std::string_view();
  if (trimmed.empty()) return otherwise();
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(std::filesystem::path(trimmed), ec);
  if (ec) return std::nullopt;
  return folder;
}

}  // namespace

std::optional<std::filesystem::path> config_dir() {
  return named_folder("KESTRO_LAUNCHER_CONFIG_DIR", []() -> std::optional<std::filesystem::path> {
    auto roaming = util::roaming_app_data_dir();
    if (!roaming) return std::nullopt;
    return *roaming / "kestro-launcher";
  });
}

std::optional<std::filesystem::path> data_dir() {
  return named_folder("KESTRO_LAUNCHER_DATA_DIR", roaming_launcher_dir);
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
