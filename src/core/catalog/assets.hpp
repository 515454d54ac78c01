#pragma once

// A game's assets folder (<data dir>/repositories/<uid>/data): its paths, the per-game lock that
// keeps readers away from a bundle being replaced, the release information reader and the
// file:// addresses the web UI shows.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalog/errors.hpp"
#include "core/catalog/release_info.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/expected.hpp"

namespace kestro::catalog {

struct GameAssetPaths {
  std::filesystem::path logo;
  std::filesystem::path icon;
  std::filesystem::path background;
  std::filesystem::path release_json;
  std::filesystem::path data_dir;
};

// The data directory, with the assets service's error.
Expected<std::filesystem::path, AssetsError> assets_data_dir();

// Refuses a uid that is not a plain folder name (an IO error of kind EINVAL), and fails with
// "Data directory not found" when the data directory is unknown: no other folder stands in for
// it, least of all the shared temporary one, where anyone could plant a game's files.
Expected<GameAssetPaths, AssetsError> game_asset_paths(std::string_view uid);

// The game's lock, the same one for every caller and for the life of the process.
std::shared_ptr<runtime::AsyncMutex> acquire_asset_lock(const std::string& uid);

// Reads "release.json" afresh under the game's asset lock; a blank displayName is refused.
Task<Expected<ReleaseInfo, AssetsError>> load_release_info(Runtime& rt, std::string uid);
// The same read for a caller on the blocking pool that holds the game's asset lock already.
Expected<ReleaseInfo, AssetsError> read_release_info_now(const GameAssetPaths& paths);
// The parsing and checking steps of load_release_info, for text already read.
Expected<ReleaseInfo, AssetsError> parse_release_info(std::string_view text);

// The file:// URL of a path, made absolute and percent-encoded so that every byte of the name
// survives (spaces, "#", "%", "?" and non-ASCII included).
std::string file_url(const std::filesystem::path& path);

// The get_asset_path answer: the URL of an existing asset of the game, or the error text.
Expected<std::string, std::string> asset_url(std::string_view uid, std::string_view asset_type);

}  // namespace kestro::catalog
