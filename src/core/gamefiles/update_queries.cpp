/*
 * Answers whether a game is behind its latest release and how many bytes an install or update
 * takes. Each query first looks the game up in the catalog, then compares version strings, fetches
 * the remote manifest, or does both. Manifests are flattened to one entry per path before sizes
 * are summed, so a file shared by fragments is counted once. Expected failures come back as
 * display text in the result.
 */
#include "core/gamefiles/update_queries.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/catalog/game_settings.hpp"
#include "core/gamefiles/game_updater.hpp"
#include "core/gamefiles/version_file.hpp"
#include "core/util/env.hpp"

namespace kestro::gamefiles {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  // The room left is compared before adding, since the sum itself could wrap: with `a` 5 below the
  // maximum and `b` 10, 10 > 5 gives the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

ManifestFiles collect_manifest_files(const GameManifest& manifest) {
  ManifestFiles out;
  // Counts a path once per fragment, so it may exceed the final size; it only reserves room.
  std::size_t count = 0;
  for (const auto& [name, fragment] : manifest) count += fragment.files.size();
  out.reserve(count);
  for (const auto& [name, fragment] : manifest) {
    for (const auto& [path, file] : fragment.files) out.insert_or_assign(std::string_view(path), &file);
  }
  return out;
}

std::uint64_t manifest_total_size(const GameManifest& manifest) {
  std::uint64_t total = 0;
  for (const auto& [path, file] : collect_manifest_files(manifest)) total = saturating_add(total, file->size);
  return total;
}

// Walks the remote files only, so a file found just locally adds nothing. With remote files of 100
// bytes (hash changed) and 50 bytes (hash equal), `full_size` is 150, `update_size` 100 and
// `files_to_update` 1.
UpdateCheckInfo compare_manifests(const GameManifest& remote, const GameManifest& local) {
  const ManifestFiles remote_files = collect_manifest_files(remote);
  const ManifestFiles local_files = collect_manifest_files(local);
  UpdateCheckInfo info;
  for (const auto& [path, file] : remote_files) {
    info.full_size = saturating_add(info.full_size, file->size);
    auto it = local_files.find(path);
    if (it == local_files.end() || it->second->hash != file->hash) {
      info.update_size = saturating_add(info.update_size, file->size);
      if (info.files_to_update < std::numeric_limits<std::uint32_t>::max()) ++info.files_to_update;
    }
  }
  info.update_size_display = format_size(info.update_size);
  return info;
}

// `uid` is owned by the coroutine across its suspensions, while `rt` and `state` are references
// and must outlive the task.
Task<Expected<bool, std::string>> check_game_update(Runtime& rt, const catalog::RepoState& state, std::string uid) {
  auto game = co_await catalog::find_loaded_game(state, uid);
  if (!game) co_return unexpected(fmt::format("Game not found: {}", uid));
  const std::string_view install_path = util::trim_unicode(game->settings.install_path);
  if (install_path.empty() || !game->latest_version) co_return false;
  const auto installed = co_await read_installed_version(rt, std::filesystem::path(install_path));
  if (!installed) co_return false;
  // Versions are compared for equality, not order: an installed version newer than the latest also
  // answers true.
  co_return installed->empty() || *installed != *game->latest_version;
}

namespace {

constexpr std::string_view kLatestVersionMissing = "Latest version not available";

// The install folder's own manifest; a missing, unreadable or broken file is an empty one.
GameManifest read_local_manifest(const std::filesystem::path& install_dir) {
  auto text = read_hash_file_text(install_dir);
  if (!text || !*text) return {};
  auto manifest = parse_game_manifest(**text);
  return manifest ? std::move(*manifest) : GameManifest{};
}

}  // namespace

// The runtime goes unused and the install path is not looked at, so a game that is not installed
// gets its size too.
Task<Expected<std::uint64_t, std::string>> get_install_size(Runtime&, const catalog::RepoState& state,
                                                            std::string uid) {
  auto game = co_await catalog::find_loaded_game(state, uid);
  if (!game) co_return unexpected(fmt::format("Game not found: {}", uid));
  // The fallback applies only when no latest version is set; one that is set but empty stays empty
  // and is refused below.
  const std::string version = game->latest_version.value_or(game->version);
  // An empty version would name no release; asking for "<...>/.json" only fetches an error page.
  if (version.empty()) co_return unexpected(std::string(kLatestVersionMissing));
  const GameUpdater updater = new_game_updater();
  auto manifest = co_await fetch_remote_manifest(updater, uid, std::string(catalog::platform_key()), version);
  if (!manifest) co_return unexpected(manifest.error().display());
  co_return manifest_total_size(*manifest);
}

Task<Expected<UpdateCheckInfo, std::string>> get_update_info(Runtime& rt, const catalog::RepoState& state,
                                                             std::string uid) {
  auto game = co_await catalog::find_loaded_game(state, uid);
  if (!game) co_return unexpected(fmt::format("Game not found: {}", uid));
  const std::filesystem::path install_dir(util::trim_unicode(game->settings.install_path));
  if (install_dir.empty()) co_return unexpected(std::string("Game is not installed"));
  if (!game->latest_version) co_return unexpected(std::string(kLatestVersionMissing));
  const std::string& latest = *game->latest_version;
  const auto installed = co_await read_installed_version(rt, install_dir);
  if (!installed) co_return unexpected(GameUpdaterError::game_not_installed().display());

  // An empty installed version means unknown and goes on to the file comparison. In this early
  // answer `full_size` stays 0, because no manifest was fetched to sum.
  if (!installed->empty() && *installed == latest) {
    UpdateCheckInfo same;
    same.installed_version = latest;
    same.latest_version = latest;
    same.update_size_display = format_size(0);
    co_return same;
  }
  const GameUpdater updater = new_game_updater();
  auto remote = co_await fetch_remote_manifest(updater, uid, std::string(catalog::platform_key()), latest);
  if (!remote) co_return unexpected(remote.error().display());
  // Reading and parsing the local manifest block, so they run through the runtime's blocking call,
  // with the closure holding its own copy of the path.
  auto read_local = [install_dir] { return read_local_manifest(install_dir); };
  const GameManifest local = co_await rt.blocking(std::move(read_local));

  // An empty local manifest matches no remote file, so the update then counts as large as the full
  // install.
  UpdateCheckInfo info = compare_manifests(*remote, local);
  info.installed_version = *installed;
  info.latest_version = latest;
  info.update_available = *installed != latest;
  co_return info;
}

}  // namespace kestro::gamefiles
