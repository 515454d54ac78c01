/*
 * Exposes the news and server-status caches as commands. Each feed has one command that may fetch
 * and one that only looks up the metadata of an entry. The handlers hold no logic of their own:
 * they unpack the arguments, take the runtime from the app where a fetch may need it, and pass
 * everything on to the feed's service.
 */
#include "core/catalog/feed_commands.hpp"

#include "core/catalog/news_feed.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/catalog/server_status.hpp"
#include "core/dispatch/app.hpp"

namespace kestro::catalog {

namespace {

// The uid is taken by value, so it lives in the coroutine's frame across suspensions. An absent
// force_refresh counts as false.
Task<CachedNewsResponse> get_game_news_with_cache_command(std::string game_uid, std::optional<bool> force_refresh,
                                                          RepoState& state, NewsCacheState& cache, dispatch::App& app) {
  co_return co_await get_game_news_with_cache(app.runtime(), state, cache, std::move(game_uid),
                                              force_refresh.value_or(false));
}

// A plain function rather than a coroutine: it receives neither the repository state nor the app,
// and so has no runtime to start a fetch with.
std::optional<NewsCacheMetadata> get_news_cache_metadata(std::string game_uid, NewsCacheState& cache) {
  return news_cache_entry_metadata(cache, game_uid);
}

Task<CachedStatusResponse> get_game_status_with_cache_command(std::string game_uid, std::optional<bool> force_refresh,
                                                              RepoState& state, ServerStatusCacheState& cache,
                                                              dispatch::App& app) {
  co_return co_await get_game_status_with_cache(app.runtime(), state, cache, std::move(game_uid),
                                                force_refresh.value_or(false));
}

std::optional<StatusCacheMetadata> get_server_status_cache_metadata(std::string game_uid,
                                                                    ServerStatusCacheState& cache) {
  return status_cache_entry_metadata(cache, game_uid);
}

}  // namespace

// The descriptors follow the order of the handler's parameters, so the two must change together;
// the trailing App parameter has none. The state name "cache" stands for NewsCacheState in the
// news handlers and ServerStatusCacheState in the status ones, told apart by the parameter type.
void register_feed_commands(dispatch::CommandTable& table) {
  table.add(dispatch::task_command("get_game_news_with_cache", &get_game_news_with_cache_command,
                                   dispatch::arg("gameUid"), dispatch::arg("forceRefresh"), dispatch::state("state"),
                                   dispatch::state("cache")));
  table.add(dispatch::task_command("get_news_cache_metadata", &get_news_cache_metadata, dispatch::arg("gameUid"),
                                   dispatch::state("cache")));
  table.add(dispatch::task_command("get_game_status_with_cache", &get_game_status_with_cache_command,
                                   dispatch::arg("gameUid"), dispatch::arg("forceRefresh"), dispatch::state("state"),
                                   dispatch::state("cache")));
  table.add(dispatch::task_command("get_server_status_cache_metadata", &get_server_status_cache_metadata,
                                   dispatch::arg("gameUid"), dispatch::state("cache")));
}

}  // namespace kestro::catalog
