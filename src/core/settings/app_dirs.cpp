#include "core/settings/app_dirs.hpp"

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
  auto roaming = util::roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "com.kestro.launcher";
}

}  // namespace kestro::settings
