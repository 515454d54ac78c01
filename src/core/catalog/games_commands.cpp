/*
 * Makes catalogue lookups and per-game settings edits callable through the command table.
 * Registration ties a command name to a thin wrapper, which moves its arguments into the catalogue
 * function and awaits it on the app's runtime; only the asset lookup answers inline, without state
 * or runtime. The wrappers keep nothing between calls: what they share is the RepoState handed to
 * them. Errors reach the caller as plain strings.
 */
#include "core/catalog/games_commands.hpp"

#include "core/catalog/assets.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/catalog/update_queries.hpp"
#include "core/shell/app.hpp"

namespace kestro::catalog {

namespace {

using Done = Expected<void, std::string>;

// Flattens a RepositoryError to its display text, because the settings commands answer with a
// string error. Success carries no value.
Done as_command(const Expected<void, RepositoryError>& result) {
  if (!result) return unexpected(result.error().display());
  return {};
}

Expected<std::string, std::string> get_asset_path(std::string game_uid, std::string asset_type) {
  return asset_url(game_uid, asset_type);
}

// Strings and settings are taken by value so that the coroutine owns them while suspended; `state`
// and `app` are references and must outlive the task.
Task<Done> update_game_graphics_settings_command(std::string game_uid, GameGraphicsSettings graphics, RepoState& state,
                                                 App& app) {
  co_return as_command(co_await update_game_graphics_settings(app.runtime(), state, std::move(game_uid), std::move(graphics)));
}

Task<Done> update_game_accent_color_command(std::string game_uid, std::optional<std::string> accent_color,
                                            RepoState& state, App& app) {
  co_return as_command(co_await update_game_accent_color(app.runtime(), state, std::move(game_uid), std::move(accent_color)));
}

Task<Done> update_game_auto_update_command(std::string game_uid, bool auto_update, RepoState& state, App& app) {
  co_return as_command(co_await update_game_auto_update(app.runtime(), state, std::move(game_uid), auto_update));
}

// Needs no as_command: the awaited result is passed on with its error unchanged.
Task<Expected<bool, std::string>> check_game_update_command(std::string game_uid, RepoState& state, App& app) {
  co_return co_await check_game_update(app.runtime(), state, std::move(game_uid));
}

Task<Expected<std::uint64_t, std::string>> get_install_size_command(std::string game_uid, RepoState& state, App& app) {
  co_return co_await get_install_size(app.runtime(), state, std::move(game_uid));
}

Task<Expected<UpdateCheckInfo, std::string>> get_update_info_command(std::string game_uid, RepoState& state, App& app) {
  co_return co_await get_update_info(app.runtime(), state, std::move(game_uid));
}

}  // namespace

// The descriptors follow the order of each wrapper's parameters, and the trailing App& has none.
// Keep both lists in step when a parameter is added.
void register_games_commands(CommandTable& table) {
  table.add(inline_command("get_asset_path", &get_asset_path, arg("gameUid"), arg("assetType")));
  table.add(task_command("check_game_update", &check_game_update_command, arg("gameUid"), state("state")));
  table.add(task_command("get_install_size", &get_install_size_command, arg("gameUid"), state("state")));
  table.add(task_command("get_update_info", &get_update_info_command, arg("gameUid"), state("state")));
  table.add(task_command("update_game_graphics_settings", &update_game_graphics_settings_command, arg("gameUid"),
                         arg("graphics"), state("state")));
  table.add(task_command("update_game_accent_color", &update_game_accent_color_command, arg("gameUid"),
                         arg("accentColor"), state("state")));
  table.add(task_command("update_game_auto_update", &update_game_auto_update_command, arg("gameUid"),
                         arg("autoUpdate"), state("state")));
}

}  // namespace kestro::catalog
