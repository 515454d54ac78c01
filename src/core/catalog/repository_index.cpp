#include "core/catalog/repository_index.hpp"

#include <fmt/format.h>

#include "core/catalog/game_settings.hpp"
#include "core/catalog/names.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"

namespace kestro::catalog {

namespace {

constexpr std::string_view kRepositoryIndexTarget = "kestro_launcher_lib::services::repository";

// An empty path names no program file.
void empty_means_none(std::optional<std::string>& path) {
  if (path && path->empty()) path.reset();
}

std::optional<std::string> unsafe_executable(const std::optional<std::string>& path, std::string_view which) {
  if (!path || is_contained_relative_path(*path)) return std::nullopt;
  return fmt::format("its {} {:?} is not a path inside the install folder", which, *path);
}

// Why the game cannot be kept: its uid becomes a folder name and its program file a path
// inside its install folder, so neither may lead anywhere else. Only the entry of this build's
// platform is ever used, so only that one is checked.
std::optional<std::string> unsafe_reason(std::string_view uid, const VazizaGame& game) {
  if (!is_plain_folder_name(uid)) return std::string("its uid is not a plain folder name");
  if (const auto& platform = current_platform(game.platforms)) {
    if (auto reason = unsafe_executable(platform->executable, "executable")) return reason;
  }
  return unsafe_executable(game.custom_executable, "customExecutable");
}

}  // namespace

Expected<std::filesystem::path, RepositoryError> vaziza_cache_path() {
  auto dir = data_dir();
  if (!dir) return unexpected(std::move(dir.error()));
  return *dir / "vaziza-cache.json";
}

const std::optional<VazizaPlatform>& current_platform(const VazizaPlatforms& platforms) noexcept {
  const std::string_view key = platform_key();
  if (key == "linux") return platforms.linux;
  if (key == "darwin") return platforms.darwin;
  return platforms.windows;
}

Expected<VazizaRepository, json::Error> parse_vaziza_repository(std::string_view bytes) {
  auto index = json::parse<VazizaRepository>(bytes);
  if (!index) return index;
  bool any_unsafe = false;
  for (auto& [uid, game] : index->games) {
    for (auto* platform : {&game.platforms.darwin, &game.platforms.linux, &game.platforms.windows}) {
      if (*platform) empty_means_none((*platform)->executable);
    }
    empty_means_none(game.custom_executable);
    any_unsafe = any_unsafe || unsafe_reason(uid, game).has_value();
  }
  // Most indexes hold no unsafe game: their entries stay where the parse put them.
  if (!any_unsafe) return index;
  json::OrderedMap<VazizaGame> kept;
  // Growing entry by entry would move every game's record a few times over.
  kept.reserve(index->games.size());
  for (auto& [uid, game] : index->games) {
    if (auto reason = unsafe_reason(uid, game)) {
      KLOG_WARN(kRepositoryIndexTarget, "Skipped game {:?} of the repository index: {}", uid, *reason);
      continue;
    }
    kept.insert_or_assign(std::move(uid), std::move(game));
  }
  index->games = std::move(kept);
  return index;
}

}  // namespace kestro::catalog
