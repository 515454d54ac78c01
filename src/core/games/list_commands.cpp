#include "core/games/list_commands.hpp"

#include <functional>

#include "core/dispatch/app.hpp"
#include "core/games/refresh.hpp"
#include "core/games/startup.hpp"

namespace kestro::games {

namespace {

using Done = Expected<void, std::string>;

// Until a list was ever stored, a failed load answers its error, so a page that missed the
// "games-error" event still learns why it has no games.
Task<Expected<std::vector<Game>, std::string>> get_games(RepoState& state) {
  if (auto error = state.error_before_any_list()) co_return unexpected(std::move(*error));
  co_return state.games();
}

// A refresh asked while another runs waits for it, so neither stores a list over a newer one.
// The bundles the list lacks are fetched a few at a time, each put into the stored list as it
// lands, and the answer is the stored list once the last one landed; its text keeps each
// unchanged game's text from the refresh before.
Task<Expected<dispatch::WrittenJson<std::vector<Game>>, std::string>> refresh_games(RepoState& state,
                                                                                    dispatch::App& app) {
  auto guard = co_await state.refresh_lock().lock();
  const std::uint64_t generation = state.settings_generation();
  auto listed = co_await refresh_repository_listing_first(app.runtime(), state);
  if (!listed) {
    state.note_load_failed(listed.error().display());
    co_return unexpected(listed.error().display());
  }
  std::string text = state.store_refreshed_games(std::move(listed->games), generation);
  if (listed->pending.empty()) co_return dispatch::WrittenJson<std::vector<Game>>{std::move(text)};
  std::function<void(const std::string&)> no_event;
  co_await fetch_pending_bundles(app.runtime(), state, std::move(listed->pending), std::move(no_event));
  co_return dispatch::WrittenJson<std::vector<Game>>{state.list_json()};
}

Task<Done> acknowledge_new_game_command(std::string game_uid, RepoState& state, dispatch::App& app) {
  auto done = co_await acknowledge_new_game(app.runtime(), state, std::move(game_uid));
  if (!done) co_return unexpected(done.error().display());
  co_return Done{};
}

// A grant answered here that the stored list has not seen yet brings the pre-release games in.
Task<bool> get_pre_release_access(RepoState& state, dispatch::App& app) {
  const bool granted = co_await check_pre_release_access(app.runtime(), state);
  if (granted && state.pre_release_game_skipped()) {
    app.runtime().spawn("refresh for pre-release games",
                        refresh_and_send(app, state, RefreshWhen::PreReleaseGameSkipped));
  }
  co_return granted;
}

}  // namespace

void register_game_list_commands(dispatch::CommandTable& table) {
  table.add(dispatch::task_command("get_games", &get_games, dispatch::state("state")));
  table.add(dispatch::task_command("refresh_games", &refresh_games, dispatch::state("state")));
  table.add(dispatch::task_command("acknowledge_new_game", &acknowledge_new_game_command, dispatch::arg("gameUid"),
                                   dispatch::state("state")));
  table.add(dispatch::task_command("get_pre_release_access", &get_pre_release_access, dispatch::state("state")));
}

}  // namespace kestro::games
