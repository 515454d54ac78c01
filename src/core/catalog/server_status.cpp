/*
 * Serves a game's server status through a per-game cache, asking the status service only when the
 * cached entry cannot be used. A request runs from get_game_status_with_cache to
 * fetch_server_status, where the JSON codec decodes the answer and convert_status reduces it to a
 * GameServerStatus. A successful result is stored before it is returned, while a failed one sends
 * the caller back to whatever older entry the cache offers.
 */
#include "core/catalog/server_status.hpp"

#include "core/catalog/feed_cache_impl.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/http_client.hpp"
#include "core/util/env.hpp"

namespace kestro::json {

// The reset to defaults comes first because no member is required: an empty object leaves an empty
// status, which convert_status later treats as down.
void Codec<catalog::ApiStatusResponse>::read(Reader& r, catalog::ApiStatusResponse& out) {
  out = {};
  const auto read_type = [&] {
    if (r.peek() == ValueKind::Null) {
      r.read_null();
      out.server_type.reset();
    } else {
      std::string type;
      Codec<std::string>::read(r, type);
      out.server_type = std::move(type);
    }
  };
  Seq seq;
  switch (r.peek()) {
    case ValueKind::Object: {
      r.begin_object(seq);
      bool seen_status = false, seen_online = false, seen_type = false;
      // The three spellings of the server type share one flag, so an object with both "type" and
      // "serverType" is reported as a duplicate `server_type`.
      const auto first_time = [&](bool& seen, std::string_view name) {
        if (seen) r.fail(fmt::format("duplicate field `{}`", name));
        seen = true;
      };
      std::string scratch;
      std::string_view key;
      while (r.next_key(seq, key, scratch)) {
        if (key == "status") {
          first_time(seen_status, "status");
          Codec<std::string>::read(r, out.status);
        } else if (key == "online") {
          first_time(seen_online, "online");
          Codec<std::uint32_t>::read(r, out.online);
        } else if (key == "server_type" || key == "serverType" || key == "type") {
          first_time(seen_type, "server_type");
          read_type();
        } else {
          // An unknown key's value still has to be consumed, or the reader would not stand at the
          // next key.
          r.skip_value();
        }
      }
      return;
    }
    case ValueKind::Array:
      r.begin_array(seq);
      // An array that ends early keeps the defaults for the rest: ["online"] gives a count of 0
      // and no server type.
      if (!r.next_element(seq)) return;
      Codec<std::string>::read(r, out.status);
      if (!r.next_element(seq)) return;
      Codec<std::uint32_t>::read(r, out.online);
      if (!r.next_element(seq)) return;
      read_type();
      r.end_fixed_array(seq);
      return;
    default:
      r.invalid_type(expected());
  }
}

}  // namespace kestro::json

namespace kestro::catalog {

template class FeedCache<CachedStatusEntry>;

namespace {

constexpr std::string_view kServerStatusTarget = "kestro_launcher_lib::services::server_status";
constexpr CacheTraits kStatusCache{"server-status-cache.json", kStatusFreshSecs, "server status cache", "status",
                                   kServerStatusTarget};
// A count this high is not believed.
constexpr std::uint32_t kPlayerBound = 10000;

// Staleness is passed in because the callers decide it differently: from the stored flag, from
// flag or age, or as a fixed value.
StatusCacheMetadata metadata_of(const ServerStatusCacheState& cache, const CachedStatusEntry& e, bool stale) {
  return {e.last_fetched, stale, cache.age_of(e)};
}

}  // namespace

ServerStatusCacheState::ServerStatusCacheState() : FeedCache(kStatusCache) {}

GameServerStatus convert_status(const ApiStatusResponse& answer) {
  const std::string word = util::ascii_lower(util::trim_unicode(answer.status));
  GameServerStatus status;
  status.server_type = answer.server_type;
  if (word == "online" || word == "maintenance") {
    status.online = true;
    status.maintenance = word == "maintenance";
    // An unbelievable count drops only the players, not the online state: 9999 is kept, while
    // 10000 gives an online server with 0 players.
    status.players = answer.online < kPlayerBound ? answer.online : 0;
  }
  return status;
}

Task<Expected<GameServerStatus, FeedError>> fetch_server_status(Runtime& rt, const RepoState& state, std::string uid) {
  auto found = co_await feed_site(rt, uid, kServerStatusTarget);
  if (!found) co_return unexpected(std::move(found.error()));
  const auto& site = *found;
  // This counts as success, so get_game_status_with_cache stores the default status like a fetched
  // one.
  if (!site) co_return GameServerStatus{};
  std::optional<RepositoryError> error;
  if (auto endpoint = net::Url::parse(net::status_endpoint()); !endpoint) {
    error = RepositoryError::parse(endpoint.error());
  } else {
    const auto url = net::with_query_pairs(*endpoint, {{"site", *site}});
    auto answer = co_await net::get_json<ApiStatusResponse>(state.http(), url.text(), kFeedAnswerMaxBytes);
    if (answer) co_return convert_status(*answer);
    error = RepositoryError(answer.error());
  }
  KLOG_WARN(kServerStatusTarget, "Failed to fetch status for {} ({}): {}", uid, *site, error->display());
  co_return unexpected(FeedError(std::move(*error)));
}

std::optional<StatusCacheMetadata> status_cache_entry_metadata(const ServerStatusCacheState& cache,
                                                               std::string_view uid) {
  auto entry = cache.get(uid);
  if (!entry) return std::nullopt;
  return metadata_of(cache, *entry, entry->is_stale || cache.older_than_window(*entry));
}

void load_server_status_cache(ServerStatusCacheState& cache) { cache.load_from_disk(); }

Task<CachedStatusResponse> get_game_status_with_cache(Runtime& rt, const RepoState& state,
                                                      ServerStatusCacheState& cache, std::string uid,
                                                      bool force_refresh) {
  if (!force_refresh) {
    // Only age forces a fetch here. An entry flagged stale but still inside the window is answered
    // from the cache, with the flag passed on.
    if (auto entry = cache.get(uid); entry && !cache.older_than_window(*entry)) {
      const auto meta = metadata_of(cache, *entry, entry->is_stale);
      KLOG_DEBUG(kServerStatusTarget, "Returning cached status for {} (age: {}s)", uid, meta.age_secs);
      co_return CachedStatusResponse{std::move(entry->status), meta, false};
    }
  }
  // The uid is copied, not moved, since both the store and the fallback below still need it.
  auto fetched = co_await fetch_server_status(rt, state, uid);
  if (fetched) {
    CachedStatusEntry entry;
    entry.status = std::move(*fetched);
    auto stored = co_await cache.store(rt, std::move(uid), std::move(entry));
    // Metadata is taken from the entry that store returns; the local one was built without a fetch
    // time and has been moved from. It must also be read before the status is moved out.
    const auto meta = metadata_of(cache, stored, false);
    co_return CachedStatusResponse{std::move(stored.status), meta, false};
  }
  // The last good status stays in the cache and is answered as it is; nothing is stored.
  if (auto old = cache.fallback(uid, fetched.error())) {
    const auto meta = metadata_of(cache, *old, true);
    co_return CachedStatusResponse{std::move(old->status), meta, true};
  }
  // With isFallback false and isStale true, callers can tell this placeholder from an older status
  // answered after a failure.
  co_return CachedStatusResponse{GameServerStatus{}, StatusCacheMetadata{cache.now(), true, 0}, false};
}

}  // namespace kestro::catalog
