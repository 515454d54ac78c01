#include "core/catalog/cache_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/catalog/assets.hpp"
#include "core/catalog/news_feed.hpp"
#include "core/catalog/server_status.hpp"
#include "core/dispatch/app.hpp"
#include "core/log/log.hpp"
#include "core/settings/app_dirs.hpp"
#include "core/util/folder_walk.hpp"
#include "core/util/io_error.hpp"

namespace kestro::catalog {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCacheCommandsTarget = "kestro_launcher_lib::commands::settings";

// The names in "repositories"; none when it is missing or not a folder of its own (a link).
Expected<std::vector<std::string>, std::string> game_folder_names(const fs::path& repositories) {
  util::UniqueFd folder(::open(repositories.c_str(), util::kWalkFolderFlags));
  if (!folder) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::vector<std::string>{};
    return unexpected(util::os_error_text(errno));
  }
  auto names = util::folder_names(folder.get());
  if (!names) return unexpected(util::os_error_text(names.error()));
  return std::move(*names);
}

// The game's assets folder, and the game's folder when nothing else is left in it.
Expected<void, std::string> clear_game_folder(const fs::path& game) {
  struct stat st {};
  // A link (or a file) where a game's folder belongs is not the launcher's.
  if (::lstat(game.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (auto removed = util::remove_tree(game / "data"); !removed && !removed.error().is_not_found()) {
    return unexpected(removed.error().text());
  }
  // Fails, as it should, while the folder holds the game's settings.
  (void)::rmdir(game.c_str());
  return {};
}

Task<Expected<void, std::string>> clear_cache_command(NewsCacheState& news, ServerStatusCacheState& status,
                                                      dispatch::App& app) {
  co_return co_await clear_assets_cache(app.runtime(), news, status);
}

}  // namespace

Task<Expected<void, std::string>> clear_assets_cache(Runtime& rt, NewsCacheState& news,
                                                     ServerStatusCacheState& status) {
  const auto dir = settings::data_dir();
  if (!dir) co_return unexpected(std::string("Data directory not found"));
  const fs::path repositories = *dir / "repositories";
  auto list = [repositories] { return game_folder_names(repositories); };
  auto games = co_await rt.blocking(std::move(list));
  if (!games) co_return unexpected(std::move(games.error()));
  for (const std::string& uid : *games) {
    // A refresh unpacking the game's assets meanwhile waits, and finds them gone afterwards.
    auto lock = acquire_asset_lock(uid);
    auto guard = co_await lock->lock();
    auto clear = [game = repositories / uid] { return clear_game_folder(game); };
    auto cleared = co_await rt.blocking(std::move(clear));
    if (!cleared) co_return cleared;
  }
  auto clear_feeds = [&news, &status]() -> Expected<void, std::string> {
    if (auto cleared = news.clear(); !cleared) return unexpected(cleared.error().display());
    if (auto cleared = status.clear(); !cleared) return unexpected(cleared.error().display());
    return {};
  };
  auto feeds = co_await rt.blocking(std::move(clear_feeds));
  if (!feeds) co_return feeds;
  KLOG_INFO(kCacheCommandsTarget, "Cleared the assets cache {}", repositories.native());
  co_return Expected<void, std::string>{};
}

void register_cache_commands(dispatch::CommandTable& table) {
  table.add(dispatch::task_command("clear_assets_cache", &clear_cache_command, dispatch::state("news"),
                                   dispatch::state("status")));
}

}  // namespace kestro::catalog
