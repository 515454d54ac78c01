#include "core/games/info_commands.hpp"

#include "core/catalog/assets.hpp"
#include "core/catalog/news_feed.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/catalog/server_status.hpp"
#include "core/dispatch/app.hpp"
#include "core/log/log.hpp"

namespace kestro::games {

using namespace catalog;

namespace {

constexpr std::string_view kInfoCommandsTarget = "kestro_launcher_lib::commands::games";

// Offline mode and unreadable release information ask nothing of the status service; the player
// sees the status it answers when there is nothing to ask. Only a request that failed is an error.
Task<Expected<GameServerStatus, std::string>> get_game_status(std::string game_uid, RepoState& state,
                                                              dispatch::App& app) {
  auto status = co_await fetch_server_status(app.runtime(), state, std::move(game_uid));
  if (status) co_return std::move(*status);
  if (status.error().request_error()) co_return unexpected(status.error().display());
  co_return GameServerStatus{};
}

Task<Expected<std::vector<GameNews>, std::string>> get_game_news(std::string game_uid,
                                                                 std::optional<bool> force_refresh, RepoState& state,
                                                                 NewsCacheState& cache, dispatch::App& app) {
  Runtime& rt = app.runtime();
  if (!force_refresh.value_or(false)) {
    if (auto entry = news_cache_get(cache, game_uid); entry && !cache.older_than_window(*entry)) {
      KLOG_DEBUG(kInfoCommandsTarget, "Returning cached news for {} (age: {}s)", game_uid, cache.age_of(*entry));
      co_return std::move(entry->items);
    }
  }
  auto fetched = co_await fetch_game_news(rt, state, game_uid);
  if (fetched) {
    auto stored = co_await store_news_entry(rt, cache, std::move(game_uid), std::move(*fetched));
    co_return std::move(stored.items);
  }
  // Offline mode asks nothing and must not wipe the list the player last saw: the cached entry is
  // answered as it is and kept, as after a failed request.
  if (auto old = cache.fallback(game_uid, fetched.error())) co_return std::move(old->items);
  if (fetched.error().request_error()) co_return unexpected(fetched.error().display());
  co_return std::vector<GameNews>{};
}

Task<Expected<ReleaseInfo, std::string>> get_release_info(std::string game_uid, dispatch::App& app) {
  auto info = co_await load_release_info(app.runtime(), std::move(game_uid));
  if (!info) co_return unexpected(info.error().display());
  co_return std::move(*info);
}

Task<void> select_game(std::string uid, RepoState& state) {
  state.select_game(std::move(uid));
  co_return;
}

}  // namespace

void register_game_info_commands(dispatch::CommandTable& table) {
  table.add(
      dispatch::task_command("get_game_status", &get_game_status, dispatch::arg("gameUid"), dispatch::state("state")));
  table.add(dispatch::task_command("get_game_news", &get_game_news, dispatch::arg("gameUid"),
                                   dispatch::arg("forceRefresh"), dispatch::state("state"), dispatch::state("cache")));
  table.add(dispatch::task_command("get_release_info", &get_release_info, dispatch::arg("gameUid")));
  table.add(dispatch::task_command("select_game", &select_game, dispatch::arg("uid"), dispatch::state("state")));
}

}  // namespace kestro::games
