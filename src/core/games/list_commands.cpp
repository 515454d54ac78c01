#include "core/games/list_commands.hpp"

#include "core/dispatch/app.hpp"
#include "core/games/refresh.hpp"

namespace kestro::games {

namespace {

using Done = Expected<void, std::string>;

Task<std::vector<Game>> get_games(RepoState& state) { co_return state.games(); }

// A refresh asked while another runs waits for it, so neither stores a list over a newer one.
Task<Expected<std::vector<Game>, std::string>> refresh_games(RepoState& state, dispatch::App& app) {
  auto guard = co_await state.refresh_lock().lock();
  const std::uint64_t generation = state.settings_generation();
  auto games = co_await refresh_repository(app.runtime(), state);
  if (!games) co_return unexpected(games.error().display());
  state.store_refreshed_games(*games, generation);
  co_return std::move(*games);
}

Task<Done> acknowledge_new_game_command(std::string game_uid, RepoState& state, dispatch::App& app) {
  auto done = co_await acknowledge_new_game(app.runtime(), state, std::move(game_uid));
  if (!done) co_return unexpected(done.error().display());
  co_return Done{};
}

Task<bool> get_pre_release_access(RepoState& state, dispatch::App& app) {
  co_return co_await check_pre_release_access(app.runtime(), state);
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
