/*
 * Answers whether a game has an update, how large a full install is and how much an update would
 * fetch. Sizes come from file manifests: the fragments of a manifest are flattened into one table
 * by path, and the remote table is compared with the one kept in the install folder. The installed
 * version is read first, so a game that is already current is answered without fetching a
 * manifest. Totals clamp at the largest value instead of wrapping.
 */
#include "core/catalog/update_queries.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/catalog/game_settings.hpp"
#include "core/files/game_updater.hpp"
#include "core/files/version_file.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/util/env.hpp"

namespace kestro::catalog {

namespace {

// Compares `b` with the room left above `a`, which cannot itself overflow. With a = max - 5 and b
// = 10, 10 > 5 answers max, where a plain sum would wrap round to 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// The result points at file entries inside `manifest`, so the manifest must outlive it and stay
// unchanged. A path listed by two fragments is kept once, with the entry of the later fragment, so
// sizes are not counted twice; `count` is therefore an upper bound.
ManifestFiles collect_manifest_files(const files::GameManifest& manifest) {
  ManifestFiles out;
  std::size_t count = 0;
  for (const auto& [name, fragment] : manifest) count += fragment.files.size();
  out.reserve(count);
  for (const auto& [name, fragment] : manifest) {
    for (const auto& [path, file] : fragment.files) out.insert_or_assign(std::string_view(path), &file);
  }
  return out;
}

std::uint64_t manifest_total_size(const files::GameManifest& manifest) {
  std::uint64_t total = 0;
  for (const auto& [path, file] : collect_manifest_files(manifest)) total = saturating_add(total, file->size);
  return total;
}

// Files found only in the local manifest do not count. If the remote lists a (10 bytes) and b (20
// bytes), and the local one has a with the same hash and b with another, fullSize is 30,
// updateSize is 20 and filesToUpdate is 1.
UpdateCheckInfo compare_manifests(const files::GameManifest& remote, const files::GameManifest& local) {
  const ManifestFiles remote_files = collect_manifest_files(remote);
  const ManifestFiles local_files = collect_manifest_files(local);
  UpdateCheckInfo info;
  for (const auto& [path, file] : remote_files) {
    info.fullSize = saturating_add(info.fullSize, file->size);
    auto it = local_files.find(path);
    if (it == local_files.end() || it->second->hash != file->hash) {
      info.updateSize = saturating_add(info.updateSize, file->size);
      if (info.filesToUpdate < std::numeric_limits<std::uint32_t>::max()) ++info.filesToUpdate;
    }
  }
  info.updateSizeDisplay = format_size(info.updateSize);
  return info;
}

Task<Expected<bool, std::string>> check_game_update(Runtime& rt, const RepoState& state, std::string uid) {
  auto game = find_game(state, uid);
  if (!game) co_return unexpected(fmt::format("Game not found: {}", uid));
  const std::string_view install_path = trim_unicode(game->settings.installPath);
  // A game with no install path or no known latest version is no error here, unlike in
  // get_update_info: it simply has no update.
  if (install_path.empty() || !game->latestVersion) co_return false;
  const auto installed = co_await files::read_installed_version(rt, std::filesystem::path(install_path));
  if (!installed) co_return false;
  // An empty version text means an install was found but its version is not known, which counts as
  // needing an update.
  co_return installed->empty() || *installed != *game->latestVersion;
}

namespace {

constexpr std::string_view kLatestVersionMissing = "Latest version not available";
// A hash file lists every file of a release; the largest releases run to a few hundred thousand.
constexpr std::uint64_t kHashFileMaxBytes = 256ull << 20;

// The install folder's own manifest; a missing, unreadable or broken file is an empty one.
files::GameManifest read_local_manifest(const std::filesystem::path& install_dir) {
  auto text = read_file_if_exists(install_dir / ".hashes.json", kHashFileMaxBytes);
  if (!text || !*text) return {};
  auto manifest = files::parse_game_manifest(**text);
  return manifest ? std::move(*manifest) : files::GameManifest{};
}

}  // namespace

Task<Expected<std::uint64_t, std::string>> get_install_size(Runtime&, const RepoState& state, std::string uid) {
  auto game = find_game(state, uid);
  if (!game) co_return unexpected(fmt::format("Game not found: {}", uid));
  // The fallback to `version` applies only when latestVersion is absent; one that is present but
  // empty ends in the error below.
  const std::string version = game->latestVersion.value_or(game->version);
  // An empty version would name no release; asking for "<...>/.json" only fetches an error page.
  if (version.empty()) co_return unexpected(std::string(kLatestVersionMissing));
  const files::GameUpdater updater = files::new_game_updater();
  auto manifest = co_await files::fetch_remote_manifest(updater, uid, std::string(platform_key()), version);
  if (!manifest) co_return unexpected(manifest.error().display());
  co_return manifest_total_size(*manifest);
}

Task<Expected<UpdateCheckInfo, std::string>> get_update_info(Runtime& rt, const RepoState& state, std::string uid) {
  auto game = find_game(state, uid);
  if (!game) co_return unexpected(fmt::format("Game not found: {}", uid));
  const std::filesystem::path install_dir(trim_unicode(game->settings.installPath));
  if (install_dir.empty()) co_return unexpected(std::string("Game is not installed"));
  if (!game->latestVersion) co_return unexpected(std::string(kLatestVersionMissing));
  const std::string& latest = *game->latestVersion;
  const auto installed = co_await files::read_installed_version(rt, install_dir);
  if (!installed) co_return unexpected(files::GameUpdaterError::game_not_installed().display());

  if (!installed->empty() && *installed == latest) {
    UpdateCheckInfo same;
    same.installedVersion = latest;
    same.latestVersion = latest;
    same.updateSizeDisplay = format_size(0);
    co_return same;
  }
  const files::GameUpdater updater = files::new_game_updater();
  auto remote = co_await files::fetch_remote_manifest(updater, uid, std::string(platform_key()), latest);
  if (!remote) co_return unexpected(remote.error().display());
  auto read_local = [install_dir] { return read_local_manifest(install_dir); };
  // If the local manifest comes back empty, no remote file finds a match, so updateSize equals
  // fullSize.
  const files::GameManifest local = co_await rt.blocking(std::move(read_local));

  UpdateCheckInfo info = compare_manifests(*remote, local);
  info.installedVersion = *installed;
  info.latestVersion = latest;
  // Equal versions that are not empty have already returned above, so this is false only when both
  // texts are empty.
  info.updateAvailable = *installed != latest;
  co_return info;
}

// The unit is chosen from the whole byte count before rounding: 1023 gives "1023 bytes", 1536
// gives "1.50 KB", and 1048575, one byte short of a megabyte, gives "1024.00 KB".
std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKb = 1024;
  constexpr std::uint64_t kMb = kKb * 1024;
  constexpr std::uint64_t kGb = kMb * 1024;
  const auto n = static_cast<double>(bytes);
  if (bytes >= kGb) return fmt::format("{:.2f} GB", n / static_cast<double>(kGb));
  if (bytes >= kMb) return fmt::format("{:.2f} MB", n / static_cast<double>(kMb));
  if (bytes >= kKb) return fmt::format("{:.2f} KB", n / static_cast<double>(kKb));
  return fmt::format("{} bytes", bytes);
}

}  // namespace kestro::catalog
