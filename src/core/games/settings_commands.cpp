/*
 * Exposes the per-game settings updates and the asset lookup to the command dispatcher under
 * string names. Each update wrapper is a coroutine that hands the runtime taken from the app, the
 * shared repository state and its moved arguments to the matching update function, awaits it, and
 * turns the outcome into a plain-text result. The asset lookup needs neither runtime nor state, so
 * it is an ordinary function. Nothing is reachable by name until the registration function at the
 * end has filled the table.
 */
#include "core/games/settings_commands.hpp"

#include "core/catalog/assets.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/dispatch/app.hpp"

namespace kestro::games {

namespace {

using catalog::GameGraphicsSettings;
using catalog::RepositoryError;
using catalog::RepoState;
using Done = Expected<void, std::string>;

// Flattens the typed error to its display text, since a command's error type is a string; success
// carries no value.
Done as_command(const Expected<void, RepositoryError>& result) {
  if (!result) return unexpected(result.error().display());
  return {};
}

Expected<std::string, std::string> get_asset_path(std::string game_uid, std::string asset_type) {
  return catalog::asset_url(game_uid, asset_type);
}

// The uid and settings are taken by value so that the coroutine frame owns them across suspension.
// The state and app are references, so both must outlive the task. The other update wrappers
// follow the same pattern.
Task<Done> update_game_graphics_settings_command(std::string game_uid, GameGraphicsSettings graphics, RepoState& state,
                                                 dispatch::App& app) {
  co_return as_command(
      co_await update_game_graphics_settings(app.runtime(), state, std::move(game_uid), std::move(graphics)));
}

// An empty optional is forwarded as it is, so "no colour" reaches the update function as a
// distinct case and not as an empty string.
Task<Done> update_game_accent_color_command(std::string game_uid, std::optional<std::string> accent_color,
                                            RepoState& state, dispatch::App& app) {
  co_return as_command(
      co_await update_game_accent_color(app.runtime(), state, std::move(game_uid), std::move(accent_color)));
}

Task<Done> update_game_auto_update_command(std::string game_uid, bool auto_update, RepoState& state,
                                           dispatch::App& app) {
  co_return as_command(co_await update_game_auto_update(app.runtime(), state, std::move(game_uid), auto_update));
}

Task<Done> update_game_auto_connect_type_command(std::string game_uid, std::int32_t auto_connect_type, RepoState& state,
                                                 dispatch::App& app) {
  co_return as_command(
      co_await update_game_auto_connect_type(app.runtime(), state, std::move(game_uid), auto_connect_type));
}

Task<Done> update_game_selected_server_command(std::string game_uid, std::string server, RepoState& state,
                                               dispatch::App& app) {
  co_return as_command(
      co_await update_game_selected_server(app.runtime(), state, std::move(game_uid), std::move(server)));
}

Task<Done> update_game_language_command(std::string game_uid, std::string language, RepoState& state,
                                        dispatch::App& app) {
  co_return as_command(co_await update_game_language(app.runtime(), state, std::move(game_uid), std::move(language)));
}

}  // namespace

// The descriptors stand in the order of the handler's parameters, so reordering one side means
// reordering the other. Their strings are the names callers use: "accentColor" feeds accent_color,
// for example, and renaming one changes the command's interface. The trailing app parameter has no
// descriptor.
void register_games_commands(dispatch::CommandTable& table) {
  // Registered as inline because the handler returns its result directly; the handlers below
  // return a Task and go through task_command.
  table.add(dispatch::inline_command("get_asset_path", &get_asset_path, dispatch::arg("gameUid"),
                                     dispatch::arg("assetType")));
  table.add(dispatch::task_command("update_game_graphics_settings", &update_game_graphics_settings_command,
                                   dispatch::arg("gameUid"), dispatch::arg("graphics"), dispatch::state("state")));
  table.add(dispatch::task_command("update_game_accent_color", &update_game_accent_color_command,
                                   dispatch::arg("gameUid"), dispatch::arg("accentColor"), dispatch::state("state")));
  table.add(dispatch::task_command("update_game_auto_update", &update_game_auto_update_command,
                                   dispatch::arg("gameUid"), dispatch::arg("autoUpdate"), dispatch::state("state")));
  table.add(dispatch::task_command("update_game_auto_connect_type", &update_game_auto_connect_type_command,
                                   dispatch::arg("gameUid"), dispatch::arg("autoConnectType"),
                                   dispatch::state("state")));
  table.add(dispatch::task_command("update_game_selected_server", &update_game_selected_server_command,
                                   dispatch::arg("gameUid"), dispatch::arg("server"), dispatch::state("state")));
  table.add(dispatch::task_command("update_game_language", &update_game_language_command, dispatch::arg("gameUid"),
                                   dispatch::arg("language"), dispatch::state("state")));
}

}  // namespace kestro::games
