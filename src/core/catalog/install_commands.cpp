/*
 * Carries out the move and uninstall commands and loads the settings that folder work runs with. A
 * wrapper awaits the catalogue function on the app's runtime and returns its answer; after a
 * successful uninstall it first clears the game's installation in RepoState and emits the new
 * list. The two settings loaders are open to other code, and the second is the first with a wait
 * for the stored records before it.
 */
#include "core/catalog/install_commands.hpp"

#include "core/catalog/game_move.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/catalog/uninstall.hpp"
#include "core/dispatch/app.hpp"
#include "core/dispatch/events.hpp"
#include "core/dispatch/runtime_command.hpp"
#include "core/log/log.hpp"
#include "core/settings/settings_store.hpp"

namespace kestro::catalog {

namespace {

constexpr std::string_view kInstallCommandsTarget = "kestro_launcher_lib::commands::games";

// Passes the answer on as it comes: unlike the uninstall wrappers, this one neither updates the
// record nor emits an event itself.
Task<Expected<MoveAnswer, dispatch::Rejection>> move_game_command(std::string game_uid, std::string from_path,
                                                                  std::string to_path, RepoState& state,
                                                                  dispatch::App& app) {
  co_return co_await move_game(app.runtime(), state, std::move(game_uid), std::move(from_path), std::move(to_path));
}

// A game whose folder is gone is not installed any more: its record says so at once, and the UI
// hears it with the list, rather than at the next refresh.
void record_uninstalled(RepoState& state, dispatch::App& app, std::string_view game_uid) {
  state.set_game_installation_and_send(game_uid, std::nullopt, std::nullopt, [&app](std::string list) {
    app.emit(dispatch::events::kGamesUpdated, std::move(list));
  });
}

Task<Expected<UninstallResult, dispatch::Rejection>> uninstall_game_clean_command(
    std::string game_uid, std::string install_path, std::optional<UninstallOptions> options, RepoState& state,
    dispatch::App& app) {
  // `game_uid` is copied here, not moved, because record_uninstalled needs it after the await;
  // `install_path` is not used again.
  auto result = co_await uninstall_game_clean(app.runtime(), state, game_uid, std::move(install_path), options);
  // An uninstall can fail in two ways: a refusal leaves `result` without a value, and a completed
  // call may still report success as false. In both cases the game stays recorded as installed and
  // the caller gets the result.
  if (result && result->success) record_uninstalled(state, app, game_uid);
  co_return result;
}

Task<Expected<UninstallResult, std::string>> get_uninstall_info_command(std::string install_path, RepoState& state,
                                                                        dispatch::App& app) {
  co_return co_await get_uninstall_info(app.runtime(), state, std::move(install_path));
}

Task<Expected<void, dispatch::Rejection>> uninstall_game_command(std::string game_uid, std::string install_path,
                                                                 RepoState& state, dispatch::App& app) {
  auto result = co_await uninstall_game(app.runtime(), state, game_uid, std::move(install_path));
  // There is no success flag here, so holding no error is what counts as uninstalled.
  if (result) record_uninstalled(state, app, game_uid);
  co_return result;
}

}  // namespace

// `what` is a view read after the await, so its text must outlive the task. The caller cannot tell
// defaults from loaded settings by the return value; only the log shows it.
Task<settings::Settings> load_settings_for(Runtime& rt, std::string_view what) {
  auto loaded = co_await settings::load_settings(rt);
  if (loaded) co_return std::move(*loaded);
  KLOG_WARN(kInstallCommandsTarget, "Failed to load settings for {}: {}", what, loaded.error().display());
  co_return settings::settings_default();
}

Task<settings::Settings> load_settings_for_folder_work(Runtime& rt, const RepoState& state, std::string_view what) {
  // The wait comes first, so the settings are read after it and not before a possibly long pause.
  co_await state.wait_stored_records();
  co_return co_await load_settings_for(rt, what);
}

void register_install_commands(dispatch::CommandTable& table) {
  table.add(dispatch::task_command("move_game", &move_game_command, dispatch::arg("gameUid"), dispatch::arg("fromPath"),
                                   dispatch::arg("toPath"), dispatch::state("state")));
  table.add(dispatch::task_command("get_uninstall_info", &get_uninstall_info_command, dispatch::arg("installPath"),
                                   dispatch::state("state")));
  table.add(dispatch::task_command("uninstall_game_clean", &uninstall_game_clean_command, dispatch::arg("gameUid"),
                                   dispatch::arg("installPath"), dispatch::arg("options"), dispatch::state("state")));
  table.add(dispatch::task_command("uninstall_game", &uninstall_game_command, dispatch::arg("gameUid"),
                                   dispatch::arg("installPath"), dispatch::state("state")));
}

}  // namespace kestro::catalog
