#pragma once

// A game's server status: fetched from the status service for the game's site, converted to a
// GameServerStatus, and cached per game in memory and in "server-status-cache.json" (fresh for
// 60 seconds). The news feed's twin (news_feed.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalog/errors.hpp"
#include "core/catalog/feed_cache.hpp"
#include "core/catalog/news_status.hpp"
#include "core/runtime/task.hpp"
#include "core/util/expected.hpp"

namespace kestro::catalog {

// The status service's answer: an object with "status" (text), "online" (the player count) and
// the server type under one of "server_type", "serverType" or "type" (null: none); or an array
// of the three by position, trailing ones defaulted.
struct ApiStatusResponse {
  std::string status;
  std::uint32_t online = 0;
  std::optional<std::string> server_type;
};

// "online" and "maintenance" (trimmed, any letter case) are up, with the count as players when
// it is below 10000; anything else is down with no players.
GameServerStatus convert_status(const ApiStatusResponse& answer);

struct CachedStatusEntry {
  static constexpr std::string_view kFileRecord = "PersistentStatusCache";
  GameServerStatus status;
  std::uint64_t last_fetched = 0;
  bool is_stale = false;
  bool operator==(const CachedStatusEntry&) const = default;
};
constexpr auto json_record(const CachedStatusEntry*) {
  using R = CachedStatusEntry;
  return json::record<R>("CachedStatusEntry", json::field("status", &R::status),
                         json::field("lastFetched", &R::last_fetched),
                         json::field("isStale", &R::is_stale).defaulted());
}
using PersistentStatusCache = PersistentCache<CachedStatusEntry>;

inline constexpr std::uint64_t kStatusFreshSecs = 60;

class ServerStatusCacheState : public FeedCache<CachedStatusEntry> {
 public:
  static constexpr std::string_view kStateName = "ServerStatusCacheState";
  ServerStatusCacheState();
};

struct StatusCacheMetadata {
  std::uint64_t last_fetched = 0;
  bool is_stale = false;
  std::uint64_t age_secs = 0;
  bool operator==(const StatusCacheMetadata&) const = default;
};
constexpr auto json_record(const StatusCacheMetadata*) {
  using R = StatusCacheMetadata;
  return json::record<R>("StatusCacheMetadata", json::field("lastFetched", &R::last_fetched),
                         json::field("isStale", &R::is_stale), json::field("ageSecs", &R::age_secs));
}

struct CachedStatusResponse {
  GameServerStatus status;
  StatusCacheMetadata cache;
  bool is_fallback = false;
};
constexpr auto json_record(const CachedStatusResponse*) {
  using R = CachedStatusResponse;
  return json::record<R>("CachedStatusResponse", json::field("status", &R::status), json::field("cache", &R::cache),
                         json::field("isFallback", &R::is_fallback));
}

// The game's status; the default status without a request when the release information names
// no site. Fails without a request in offline mode and when the release information cannot be
// read, and with the RepositoryError (logged at WARN) when the endpoint is not a URL, the
// request fails or the answer is not a status.
Task<Expected<GameServerStatus, FeedError>> fetch_server_status(Runtime& rt, const RepoState& state, std::string uid);

// isStale is the stored flag or an age over 60 seconds.
std::optional<StatusCacheMetadata> status_cache_entry_metadata(const ServerStatusCacheState& cache,
                                                               std::string_view uid);
// At start, before the state is registered.
void load_server_status_cache(ServerStatusCacheState& cache);

// The command: a fresh entry as it is; else a fetch that replaces the entry. A fetch that
// failed or was not made (offline mode, unreadable release information) keeps the entry and answers it marked stale
// with isFallback true; without an entry it answers the default status marked stale and stores nothing.
Task<CachedStatusResponse> get_game_status_with_cache(Runtime& rt, const RepoState& state,
                                                      ServerStatusCacheState& cache, std::string uid,
                                                      bool force_refresh);

}  // namespace kestro::catalog

namespace kestro::json {

// Three names for one member, which a declared record cannot say.
template <>
struct Codec<catalog::ApiStatusResponse> {
  static std::string expected() { return "struct ApiStatusResponse"; }
  static void read(Reader& r, catalog::ApiStatusResponse& out);
};

}  // namespace kestro::json
