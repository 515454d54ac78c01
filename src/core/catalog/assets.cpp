#include "core/catalog/assets.hpp"

#include <cerrno>
#include <unordered_map>
#include <mutex>

#include <fmt/format.h>

#include "core/catalog/game_settings.hpp"
#include "core/catalog/names.hpp"
#include "core/json/json.hpp"
#include "core/net/url.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/util/env.hpp"

namespace kestro::catalog {

namespace {

// A few names, colours, links and lists of graphics choices.
constexpr std::uint64_t kReleaseInfoMaxBytes = 1ull << 20;

}  // namespace

Expected<std::filesystem::path, AssetsError> assets_data_dir() {
  auto dir = data_dir();
  if (!dir) return unexpected(AssetsError::data_dir_not_found());
  return *dir;
}

Expected<GameAssetPaths, AssetsError> game_asset_paths(std::string_view uid) {
  if (auto ok = check_game_uid(uid); !ok) return unexpected(AssetsError(ok.error()));
  auto root = assets_data_dir();
  if (!root) return unexpected(root.error());
  std::string data = join_names(root->native(), {"repositories", uid, "data"});
  // Braces evaluate left to right, so the joins above read data before the last member takes it by
  // move; data_dir has to stay last.
  return GameAssetPaths{join_names(data, {"logo.png"}), join_names(data, {"icon.png"}),
                        join_names(data, {"background.jpg"}), join_names(data, {"release.json"}), std::move(data)};
}

// The std::mutex guards only the map lookup; the game's own lock is handed back unlocked, for the
// caller to await.
std::shared_ptr<runtime::AsyncMutex> acquire_asset_lock(const std::string& uid) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<runtime::AsyncMutex>> locks;
  std::lock_guard lk(mu);
  // A new uid gets an empty pointer here, filled before mu is released, so two first callers share
  // one lock.
  auto& slot = locks[uid];
  if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
  return slot;
}

Expected<ReleaseInfo, AssetsError> parse_release_info(std::string_view text) {
  auto info = json::parse<ReleaseInfo>(text);
  if (!info) return unexpected(AssetsError(info.error()));
  // The trimming serves the check alone: a name with outer spaces is returned as written.
  if (util::trim_unicode(info->display_name).empty())
    return unexpected(AssetsError::invalid_release_info("displayName is required"));
  return std::move(*info);
}

Expected<ReleaseInfo, AssetsError> read_release_info_now(const GameAssetPaths& paths) {
  auto text = persist::read_file_if_exists(paths.release_json, kReleaseInfoMaxBytes);
  if (!text) return unexpected(AssetsError(text.error()));
  // A missing file is a successful read with no text, so it is turned into an ENOENT error here.
  if (!*text) return unexpected(AssetsError(util::IoError::from_errno(ENOENT)));
  return parse_release_info(**text);
}

Task<Expected<ReleaseInfo, AssetsError>> load_release_info(Runtime& rt, std::string uid) {
  auto lock = acquire_asset_lock(uid);
  auto guard = co_await lock->lock();
  auto paths = game_asset_paths(uid);
  if (!paths) co_return unexpected(std::move(paths.error()));
  // The reference is sound because paths lives in this coroutine's frame, which waits for the
  // read; guard keeps the lock until then too.
  auto read = [&paths] { return read_release_info_now(*paths); };
  co_return co_await rt.blocking(std::move(read));
}

std::string file_url(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  const std::string& text = absolute.native();
  std::string out = "file://";
  if (text.empty() || text.front() != '/') out += '/';
  // "/" stays: it separates the path's folders in the URL as in the file system.
  out += net::percent_encode(text, "/");
  return out;
}

Expected<std::string, std::string> asset_url(std::string_view uid, std::string_view asset_type) {
  auto paths = game_asset_paths(uid);
  // A refused uid answers the refusal's own text.
  if (!paths) return unexpected(paths.error().io() ? paths.error().io()->text() : paths.error().display());
  const std::filesystem::path* chosen = nullptr;
  if (asset_type == "logo") {
    chosen = &paths->logo;
  } else if (asset_type == "icon") {
    chosen = &paths->icon;
  } else if (asset_type == "background") {
    chosen = &paths->background;
  } else if (asset_type == "release" || asset_type == "release_json") {
    chosen = &paths->release_json;
  } else {
    return unexpected(fmt::format("Unknown asset type: {}", asset_type));
  }
  std::error_code ec;
  // A failed existence check also counts as not found.
  if (!std::filesystem::exists(*chosen, ec)) return unexpected(fmt::format("Asset not found: {}", asset_type));
  return file_url(*chosen);
}

}  // namespace kestro::catalog
