#pragma once

// A game's assets bundle: the tar archive named by the index's assets hash, kept unpacked in the
// game's data folder and downloaded again only when the index names another hash.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalog/assets.hpp"
#include "core/catalog/errors.hpp"
#include "core/catalog/release_info.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/expected.hpp"

namespace kestro::catalog {

struct ArchiveLimits {
  std::uint64_t max_entry = 26214400;
  std::uint64_t max_total = 104857600;
};
// The limits of one unpacking: KESTRO_LAUNCHER_ASSETS_MAX_FILE_SIZE and _MAX_TOTAL_SIZE, read now.
ArchiveLimits archive_limits_from_env();

// The game's current bundle unpacked under its data folder, or the folder already on disk when
// the download or the unpacking fails. Holds the game's asset lock throughout. `was_current`, when
// given, is set when the copy on disk was current already.
Task<Expected<GameAssetPaths, AssetsError>> ensure_game_assets(Runtime& rt, std::string uid, std::string hash,
                                                               bool* was_current = nullptr);

// ensure_game_assets in two halves, for a caller that takes the game's asset lock itself and
// holds it across both. First, on the blocking pool: whether the copy on disk is the bundle of
// `hash` (logged when it is, and then it is used as it stands).
bool assets_up_to_date_now(std::string_view uid, const GameAssetPaths& paths, std::string_view hash);
// The line that tells that the game's copy is current: at DEBUG, as it comes once per game and
// refresh; the refresh sums them up in one INFO line.
void log_assets_up_to_date(std::string_view uid);
// Then, only when it is not: the download, the unpacking and the fallback to the folder on disk.
Task<Expected<GameAssetPaths, AssetsError>> renew_game_assets(Runtime& rt, std::string uid, std::string hash,
                                                              GameAssetPaths paths);

// Unpacks a tar bundle into `target` (every entry lands under `target`/data). Entries with a link,
// device or parent-folder path, absolute or drive paths, and entries past the limits are refused;
// nothing is written through a link already on disk. Entries before a refused one stay.
Expected<void, AssetsError> extract_assets_archive(const std::filesystem::path& target, std::string_view bytes,
                                                   const ArchiveLimits& limits);

// The file:// URL of an existing file; none when it does not exist.
std::optional<std::string> asset_file_url(const std::filesystem::path& path);

}  // namespace kestro::catalog
