/*
 * Finds the site key a game's feed is fetched with, and gives the feed caches their error texts
 * and file paths. feed_site separates three outcomes: an error, a success without a key, and a key
 * to ask with.
 */
#include "core/catalog/feed_cache.hpp"

#include "core/catalog/assets.hpp"
#include "core/catalog/offline.hpp"
#include "core/log/log.hpp"
#include "core/settings/app_dirs.hpp"
#include "core/util/env.hpp"
#include "core/util/error_text.hpp"
#include "core/util/time.hpp"

namespace kestro::catalog {

std::string CacheError::display() const {
  switch (kind()) {
    case Kind::Io:
      return util::io_error_text(std::get<util::IoError>(value_).text());
    case Kind::Json:
      return util::json_error_text(std::get<json::Error>(value_).text());
    case Kind::DataDirNotFound:
      break;
  }
  return "Data directory not found";
}

Expected<std::filesystem::path, CacheError> cache_file_path(std::string_view file_name) {
  auto dir = settings::data_dir();
  if (!dir) return unexpected(CacheError::data_dir_not_found());
  return *dir / std::string(file_name);
}

std::string FeedError::display() const {
  if (const auto* e = std::get_if<RepositoryError>(&value_)) return e->display();
  if (const auto* e = std::get_if<AssetsError>(&value_)) return e->display();
  return "Offline mode enabled";
}

// The offline test comes first, so offline mode ends here before any release information is
// loaded. The log target is a view held across suspensions, so its characters must outlive the
// task.
Task<Expected<std::optional<std::string>, FeedError>> feed_site(Runtime& rt, std::string uid,
                                                                std::string_view log_target) {
  // The offline test reads the settings file.
  if (co_await rt.blocking(&is_offline_mode)) co_return unexpected(FeedError::offline());
  auto release = co_await load_release_info(rt, uid);
  if (!release) {
    KLOG_WARN(log_target, "Failed to read release.json for {}: {}", uid, release.error().display());
    co_return unexpected(FeedError(std::move(release.error())));
  }
  // A view into release->news, which is local to this coroutine; the last return therefore copies
  // it into a string of its own.
  const std::string_view site = util::trim_unicode(release->news);
  if (site.empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(site);
}

}  // namespace kestro::catalog
