/*
 * Fetches a game's news, turns the service's loosely shaped items into GameNews records and
 * answers them through a cache kept per game. The command tries the cache first, then fetches and
 * stores; when the fetch fails it falls back on the entry it already had. Each answer carries
 * metadata worked out from the entry it came from.
 */
#include "core/catalog/news_feed.hpp"

#include "core/catalog/feed_cache_impl.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/http_client.hpp"
#include "core/util/env.hpp"

namespace kestro::catalog {

// The template's member definitions come from feed_cache_impl.hpp; they are instantiated here for
// news entries.
template class FeedCache<CachedNewsEntry>;

namespace {

constexpr std::string_view kNewsFeedTarget = "kestro_launcher_lib::services::news";
constexpr CacheTraits kNewsCache{"news-cache.json", kNewsFreshSecs, "news cache", "news", kNewsFeedTarget};

// The first choice when present (even blank), else the second.
const std::optional<std::string>& first_present(const std::optional<std::string>& a,
                                                const std::optional<std::string>& b) {
  // The result refers to one of the arguments and copies nothing, so it must not outlive them.
  return a ? a : b;
}

std::string trimmed(const std::optional<std::string>& s) {
  return s ? std::string(util::trim_unicode(*s)) : std::string();
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s) {
  std::string t = trimmed(s);
  if (t.empty()) return std::nullopt;
  return t;
}

// The service's id may be text, a number or a boolean: 42 becomes "42". Text is taken with get,
// because dump would put quotes around it. An absent id, an object or an array gives the item's
// URL instead.
std::string item_id(const std::optional<nlohmann::json>& id, const std::string& url) {
  if (!id) return url;
  if (id->is_string()) return id->get<std::string>();
  if (id->is_number() || id->is_boolean()) return id->dump();
  return url;
}

// The caller decides `stale`, since the same entry counts differently when it is fresh, merely
// looked up or a fallback.
NewsCacheMetadata metadata_of(const NewsCacheState& cache, const CachedNewsEntry& e, bool stale) {
  return {e.last_fetched, stale, cache.age_of(e), e.items.size()};
}

}  // namespace

NewsCacheState::NewsCacheState() : FeedCache(kNewsCache) {}

std::vector<GameNews> convert_news_items(const std::vector<ApiNewsItem>& items) {
  std::vector<GameNews> out;
  for (const auto& item : items) {
    // The name stands in only for an absent title: a blank title is still chosen, and the item is
    // then left out.
    std::string title = trimmed(item.title ? item.title : item.name);
    std::string url = trimmed(first_present(item.url, item.canonical_url));
    if (title.empty() || url.empty()) continue;
    GameNews news;
    news.id = item_id(item.id, url);
    news.title = std::move(title);
    news.summary = item.summary.value_or(std::string());
    news.image_url = trimmed_or_none(first_present(item.image_url, item.image_url_alt));
    news.url = std::move(url);
    // The order is date, published_at, created_at. A blank date is chosen over a filled
    // published_at and ends as no date.
    news.date = trimmed_or_none(first_present(item.date, first_present(item.published_at, item.created_at)));
    out.push_back(std::move(news));
  }
  return out;
}

// The uid is taken by value so that it survives the suspensions; the runtime and the state are
// references and must outlive the task.
Task<Expected<std::vector<GameNews>, FeedError>> fetch_game_news(Runtime& rt, const RepoState& state, std::string uid) {
  // Two layers: the outer one fails with an error, the inner one is empty when the game has no
  // news site.
  auto found = co_await feed_site(rt, uid, kNewsFeedTarget);
  if (!found) co_return unexpected(std::move(found.error()));
  const auto& site = *found;
  if (!site) co_return std::vector<GameNews>{};
  // Set by a bad endpoint or a failed request, so that both are logged and returned in one place
  // below.
  std::optional<RepositoryError> error;
  if (auto endpoint = net::Url::parse(net::news_endpoint()); !endpoint) {
    error = RepositoryError::parse(endpoint.error());
  } else {
    const auto url = net::with_query_pairs(*endpoint, {{"site", *site}, {"page", "1"}, {"count", "16"}});
    auto items = co_await net::get_json<std::vector<ApiNewsItem>>(state.http(), url.text(), kFeedAnswerMaxBytes);
    if (items) co_return convert_news_items(*items);
    error = RepositoryError(items.error());
  }
  // Logged before the return, which moves the error away.
  KLOG_WARN(kNewsFeedTarget, "Failed to fetch news for {} ({}): {}", uid, *site, error->display());
  co_return unexpected(FeedError(std::move(*error)));
}

std::optional<CachedNewsEntry> news_cache_get(const NewsCacheState& cache, std::string_view uid) {
  return cache.get(uid);
}

std::optional<NewsCacheMetadata> news_cache_entry_metadata(const NewsCacheState& cache, std::string_view uid) {
  auto entry = cache.get(uid);
  if (!entry) return std::nullopt;
  return metadata_of(cache, *entry, entry->is_stale || cache.older_than_window(*entry));
}

Task<CachedNewsEntry> store_news_entry(Runtime& rt, NewsCacheState& cache, std::string uid,
                                       std::vector<GameNews> items) {
  CachedNewsEntry entry;
  entry.items = std::move(items);
  co_return co_await cache.store(rt, std::move(uid), std::move(entry));
}

void load_news_cache(NewsCacheState& cache) { cache.load_from_disk(); }

Task<CachedNewsResponse> get_game_news_with_cache(Runtime& rt, const RepoState& state, NewsCacheState& cache,
                                                  std::string uid, bool force_refresh) {
  if (!force_refresh) {
    // The entry is a copy, so moving its items out leaves the cache whole. Only age forces a fetch
    // here: an entry flagged stale but still within the window is answered with its flag.
    if (auto entry = news_cache_get(cache, uid); entry && !cache.older_than_window(*entry)) {
      // Built before the items are moved out, because it counts them.
      auto meta = metadata_of(cache, *entry, entry->is_stale);
      co_return CachedNewsResponse{std::move(entry->items), meta, false};
    }
  }
  // The uid is copied into the call, as storing and the fallback still need it.
  auto fetched = co_await fetch_game_news(rt, state, uid);
  if (fetched) {
    auto stored = co_await store_news_entry(rt, cache, uid, std::move(*fetched));
    auto meta = metadata_of(cache, stored, false);
    co_return CachedNewsResponse{std::move(stored.items), meta, false};
  }
  // The last good list stays in the cache and is answered as it is; nothing is stored.
  if (auto old = cache.fallback(uid, fetched.error())) {
    const auto meta = metadata_of(cache, *old, true);
    co_return CachedNewsResponse{std::move(old->items), meta, true};
  }
  // No old entry either: the time is now and the age 0, though nothing was fetched, and isFallback
  // is false because no old list is shown.
  co_return CachedNewsResponse{{}, NewsCacheMetadata{cache.now(), true, 0, 0}, false};
}

}  // namespace kestro::catalog
