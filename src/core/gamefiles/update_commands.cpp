/*
 * Makes three questions about a game's installation callable as launcher commands. Each handler is
 * a coroutine that adds the app's runtime to the game uid and catalog state it was given, awaits
 * the matching query and passes on its value or error text unchanged. The handlers are local to
 * this file, so they are reached through the table that the registration function fills.
 */
#include "core/gamefiles/update_commands.hpp"

#include "core/dispatch/app.hpp"
#include "core/gamefiles/update_queries.hpp"

namespace kestro::gamefiles {

namespace {

Task<Expected<bool, std::string>> check_game_update_command(std::string game_uid, catalog::RepoState& state,
                                                            dispatch::App& app) {
  co_return co_await check_game_update(app.runtime(), state, std::move(game_uid));
}

Task<Expected<std::uint64_t, std::string>> get_install_size_command(std::string game_uid, catalog::RepoState& state,
                                                                    dispatch::App& app) {
  co_return co_await get_install_size(app.runtime(), state, std::move(game_uid));
}

Task<Expected<UpdateCheckInfo, std::string>> get_update_info_command(std::string game_uid, catalog::RepoState& state,
                                                                     dispatch::App& app) {
  co_return co_await get_update_info(app.runtime(), state, std::move(game_uid));
}

}  // namespace

void register_update_commands(dispatch::CommandTable& table) {
  // The binders stand in the order of the handler's leading parameters, `gameUid` then `state`, so
  // a changed handler signature needs its entry changed too.
  table.add(dispatch::task_command("check_game_update", &check_game_update_command, dispatch::arg("gameUid"),
                                   dispatch::state("state")));
  table.add(dispatch::task_command("get_install_size", &get_install_size_command, dispatch::arg("gameUid"),
                                   dispatch::state("state")));
  table.add(dispatch::task_command("get_update_info", &get_update_info_command, dispatch::arg("gameUid"),
                                   dispatch::state("state")));
}

}  // namespace kestro::gamefiles
