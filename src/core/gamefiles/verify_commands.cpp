/*
 * Connects the UI's verify commands to the verifier. The three starting commands share
 * run_verify_command, which loads the settings, checks the install path against them, and only
 * then hands over to start_verification, whose outcome becomes the command's answer or a coded
 * rejection. The other three commands don't touch the disk: they look the game up in the registry
 * held by VerifierState and flag or read the run found there. A run enters that registry inside
 * start_verification, so while its path is still being checked these commands don't find it.
 */
#include "core/gamefiles/verify_commands.hpp"

#include "core/catalog/install_commands.hpp"
#include "core/dispatch/app.hpp"
#include "core/log/log.hpp"
#include "core/settings/install_guard.hpp"

namespace kestro::gamefiles {

namespace {

constexpr std::string_view kVerifyCommandsTarget = "kestro_launcher_lib::commands::verify";

Task<Expected<VerifyResult, dispatch::Rejection>> verify_game(std::string game_uid, std::string install_path,
                                                              VerifyMode mode, VerifierState& verifier,
                                                              dispatch::App& app) {
  co_return co_await run_verify_command(app, verifier, std::move(game_uid), std::move(install_path), mode);
}

Task<Expected<VerifyResult, dispatch::Rejection>> verify_game_quick(std::string game_uid, std::string install_path,
                                                                    VerifierState& verifier, dispatch::App& app) {
  co_return co_await run_verify_command(app, verifier, std::move(game_uid), std::move(install_path), VerifyMode::Quick);
}

Task<Expected<VerifyResult, dispatch::Rejection>> verify_game_deep(std::string game_uid, std::string install_path,
                                                                   VerifierState& verifier, dispatch::App& app) {
  co_return co_await run_verify_command(app, verifier, std::move(game_uid), std::move(install_path), VerifyMode::Deep);
}

// Only raises the run's flag and answers at once, without waiting for the run to stop; the
// starting command then ends with its own outcome. False means no run was registered for the game.
Task<bool> cancel_verify(std::string game_uid, VerifierState& verifier) {
  KLOG_INFO(kVerifyCommandsTarget, "Cancelling verification for game {}", game_uid);
  const auto run = verifier.verifications->find(game_uid);
  if (run) run->cancelled.store(true);
  co_return run != nullptr;
}

// The figures are computed at the time of the call, independently of the progress events. An empty
// answer means no run is registered, which is also the case once a run has ended.
Task<std::optional<VerifyProgress>> get_verify_progress(std::string game_uid, VerifierState& verifier) {
  const auto run = verifier.verifications->find(game_uid);
  if (!run) co_return std::nullopt;
  co_return verify_progress_snapshot(*run);
}

Task<bool> is_verifying(std::string game_uid, VerifierState& verifier) {
  co_return verifier.verifications->find(game_uid) != nullptr;
}

}  // namespace

Task<Expected<settings::Settings, std::string>> check_install_path_for(Runtime& rt, const std::string& install_path,
                                                                       settings::Settings settings) {
  // Captures by reference are enough because this coroutine stays suspended, with its frame alive,
  // until the blocking call is done. For the same reason `settings` may be moved out only after
  // the check.
  auto check = [&install_path, &settings] { return settings::validate_install_path(install_path, settings); };
  if (auto allowed = co_await rt.blocking(std::move(check)); !allowed) co_return unexpected(std::move(allowed.error()));
  co_return std::move(settings);
}

VerifyProgressSink verify_progress_to_ui(dispatch::App& app, std::string game_uid) {
  // The sink owns its copy of the game's uid but only refers to `app`, which must outlive every
  // call of the sink.
  return [&app, game_uid = std::move(game_uid)](const VerifyProgress& progress) {
    emit_verify_progress(app, game_uid, progress);
  };
}

Task<Expected<VerifyResult, dispatch::Rejection>> run_verify_command(dispatch::App& app, VerifierState& verifier,
                                                                     std::string game_uid, std::string install_path,
                                                                     VerifyMode mode) {
  KLOG_INFO(kVerifyCommandsTarget, "Starting {} verification for game {} at {}", verify_mode_log_name(mode), game_uid,
            install_path);
  settings::Settings settings = co_await catalog::load_settings_for(app.runtime(), "verify");
  if (auto allowed = co_await check_install_path_for(app.runtime(), install_path, std::move(settings)); !allowed) {
    co_return dispatch::reject(dispatch::codes::kVerifyPathRefused, std::move(allowed.error()));
  }
  // `game_uid` is copied into both arguments: the order in which arguments are evaluated is not
  // fixed, so moving it into one could leave the other an empty uid.
  auto result =
      co_await start_verification(app.runtime(), *verifier.verifications, verify_progress_to_ui(app, game_uid),
                                  game_uid, std::move(install_path), mode);
  // A second start for a game already being verified, for example, ends here with
  // VERIFY_IN_PROGRESS. Bad files are no error: they come back as a normal result with `success`
  // false.
  if (!result) co_return dispatch::reject(result.error().code(), result.error().display());
  co_return std::move(*result);
}

// The descriptors follow the order of each handler's parameters, so both must change together. The
// `app` parameter of the starting commands has no descriptor.
void register_verify_commands(dispatch::CommandTable& table) {
  table.add(dispatch::task_command("verify_game", &verify_game, dispatch::arg("gameUid"), dispatch::arg("installPath"),
                                   dispatch::arg("mode"), dispatch::state("verifier")));
  table.add(dispatch::task_command("verify_game_quick", &verify_game_quick, dispatch::arg("gameUid"),
                                   dispatch::arg("installPath"), dispatch::state("verifier")));
  table.add(dispatch::task_command("verify_game_deep", &verify_game_deep, dispatch::arg("gameUid"),
                                   dispatch::arg("installPath"), dispatch::state("verifier")));
  table.add(
      dispatch::task_command("cancel_verify", &cancel_verify, dispatch::arg("gameUid"), dispatch::state("verifier")));
  table.add(dispatch::task_command("get_verify_progress", &get_verify_progress, dispatch::arg("gameUid"),
                                   dispatch::state("verifier")));
  table.add(
      dispatch::task_command("is_verifying", &is_verifying, dispatch::arg("gameUid"), dispatch::state("verifier")));
}

}  // namespace kestro::gamefiles
