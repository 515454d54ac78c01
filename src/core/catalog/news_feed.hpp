#pragma once

// A game's news: fetched from the news service for the game's site, converted to GameNews
// records, and cached per game in memory and in "news-cache.json" (fresh for 300 seconds).
//
// For a plain news command:
//   auto items = co_await fetch_game_news(rt, repo, uid);      // or the FeedError
//   if (items) co_await store_news_entry(rt, cache, uid, *items);
//   else if (auto old = news_cache_get(cache, uid)) ... answer old->items ...

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/catalog/errors.hpp"
#include "core/catalog/feed_cache.hpp"
#include "core/catalog/news_status.hpp"
#include "core/runtime/task.hpp"
#include "core/util/expected.hpp"

namespace kestro::catalog {

// One item of the news service's answer (a JSON array of them). Null counts as absent.
struct ApiNewsItem {
  std::optional<nlohmann::json> id;
  std::optional<std::string> title;
  std::optional<std::string> name;
  std::optional<std::string> summary;
  std::optional<std::string> url;
  std::optional<std::string> canonical_url;
  std::optional<std::string> image_url;
  std::optional<std::string> image_url_alt;
  std::optional<std::string> date;
  std::optional<std::string> published_at;
  std::optional<std::string> created_at;
};
constexpr auto json_record(const ApiNewsItem*) {
  using R = ApiNewsItem;
  return json::record<R>(
      "ApiNewsItem", json::field("id", &R::id), json::field("title", &R::title), json::field("name", &R::name),
      json::field("summary", &R::summary), json::field("url", &R::url), json::field("canonical_url", &R::canonical_url),
      json::field("image_url", &R::image_url), json::field("image_url_alt", &R::image_url_alt).or_alias("imageUrl"),
      json::field("date", &R::date), json::field("published_at", &R::published_at),
      json::field("created_at", &R::created_at));
}

// The items as the launcher shows them, in answer order; items without a title or a URL (after
// trimming) are left out.
std::vector<GameNews> convert_news_items(const std::vector<ApiNewsItem>& items);

struct CachedNewsEntry {
  static constexpr std::string_view kFileRecord = "PersistentNewsCache";
  std::vector<GameNews> items;
  std::uint64_t last_fetched = 0;
  bool is_stale = false;
  bool operator==(const CachedNewsEntry&) const = default;
};
constexpr auto json_record(const CachedNewsEntry*) {
  using R = CachedNewsEntry;
  return json::record<R>("CachedNewsEntry", json::field("items", &R::items),
                         json::field("lastFetched", &R::last_fetched),
                         json::field("isStale", &R::is_stale).defaulted());
}
using PersistentNewsCache = PersistentCache<CachedNewsEntry>;

inline constexpr std::uint64_t kNewsFreshSecs = 300;

class NewsCacheState : public FeedCache<CachedNewsEntry> {
 public:
  static constexpr std::string_view kStateName = "NewsCacheState";
  NewsCacheState();
};

struct NewsCacheMetadata {
  std::uint64_t last_fetched = 0;
  bool is_stale = false;
  std::uint64_t age_secs = 0;
  std::uint64_t item_count = 0;
  bool operator==(const NewsCacheMetadata&) const = default;
};
constexpr auto json_record(const NewsCacheMetadata*) {
  using R = NewsCacheMetadata;
  return json::record<R>("NewsCacheMetadata", json::field("lastFetched", &R::last_fetched),
                         json::field("isStale", &R::is_stale), json::field("ageSecs", &R::age_secs),
                         json::field("itemCount", &R::item_count));
}

struct CachedNewsResponse {
  std::vector<GameNews> items;
  NewsCacheMetadata cache;
  bool is_fallback = false;
};
constexpr auto json_record(const CachedNewsResponse*) {
  using R = CachedNewsResponse;
  return json::record<R>("CachedNewsResponse", json::field("items", &R::items), json::field("cache", &R::cache),
                         json::field("isFallback", &R::is_fallback));
}

// The game's news; an empty list without a request when the release information names no news
// site. Fails without a request in offline mode and when the release information cannot be read,
// and with the RepositoryError (logged at WARN) when the endpoint is not a URL, the request
// fails or the answer is not a news list.
Task<Expected<std::vector<GameNews>, FeedError>> fetch_game_news(Runtime& rt, const RepoState& state, std::string uid);

// A copy of the game's entry as stored.
std::optional<CachedNewsEntry> news_cache_get(const NewsCacheState& cache, std::string_view uid);
// isStale is the stored flag or an age over 300 seconds.
std::optional<NewsCacheMetadata> news_cache_entry_metadata(const NewsCacheState& cache, std::string_view uid);
// Stores the list as the game's entry and waits for the file write; returns the entry.
Task<CachedNewsEntry> store_news_entry(Runtime& rt, NewsCacheState& cache, std::string uid,
                                       std::vector<GameNews> items);
// At start, before the state is registered.
void load_news_cache(NewsCacheState& cache);

// The command: a fresh entry as it is; else a fetch that replaces the entry. A fetch that
// failed or was not made (offline mode, unreadable release information) keeps the entry and answers it marked stale
// with isFallback true; without an entry it answers an empty list marked stale and stores nothing.
Task<CachedNewsResponse> get_game_news_with_cache(Runtime& rt, const RepoState& state, NewsCacheState& cache,
                                                  std::string uid, bool force_refresh);

}  // namespace kestro::catalog
