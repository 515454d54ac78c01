#include "core/gamefiles/repair_commands.hpp"

#include <fmt/format.h>

#include "core/catalog/folder_gate.hpp"
#include "core/catalog/game_folder.hpp"
#include "core/catalog/game_use.hpp"
#include "core/catalog/install_commands.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/dispatch/app.hpp"
#include "core/gamefiles/verify_commands.hpp"
#include "core/log/log.hpp"
#include "core/settings/install_guard.hpp"
#include "core/util/env.hpp"
#include "core/util/error_text.hpp"
#include "core/util/io_error.hpp"

namespace kestro::gamefiles {

namespace {

constexpr std::string_view kRepairCommandsTarget = "kestro_launcher_lib::commands::repair";

RepairEvents repair_events_to_ui(dispatch::App& app, const std::string& game_uid) {
  return RepairEvents{
      [&app, game_uid](const RepairProgress& progress) { emit_repair_progress(app, game_uid, progress); },
      [&app, game_uid](const RepairResult& result) { emit_repair_complete(app, game_uid, result); }};
}

// What holds a game for a repair from its first look at the game's folder to its last write in it:
// the game claimed for the repair, so that no uninstall, move, download or launch of it starts
// meanwhile (one under way refuses the repair instead), and the folder claimed at the folder gate,
// as a folder the game's files may be written into (one game per folder: no other game's, none
// inside another's, no install location), and opened: the repair looks and writes only there.
struct RepairHold {
  catalog::GameUseChecks::Claim repairing;
  std::unique_ptr<catalog::GameFolder> folder;
};

// Answers the hold, or the refusal's text.
Task<Expected<RepairHold, std::string>> hold_for_repair(Runtime& rt, catalog::RepoState& repository,
                                                        const settings::Settings& settings, const std::string& game_uid,
                                                        const std::string& install_path) {
  auto repairing = repository.use_checks().claim(game_uid, catalog::GameUse::Repairing);
  if (!repairing) {
    const RepairError refused = repairing.error() == catalog::GameUse::Repairing
                                    ? RepairError::already_in_progress(game_uid)
                                    : RepairError::in_use(game_uid, catalog::game_use_text(repairing.error()));
    KLOG_WARN(kRepairCommandsTarget, "{}", refused.display());
    co_return unexpected(refused.display());
  }
  auto claim = [&]() -> Expected<std::unique_ptr<catalog::GameFolder>, std::string> {
    const std::string shown(util::trim_unicode(install_path));
    auto resolved = settings::resolve_install_path(shown, settings);
    if (!resolved) return unexpected(std::move(resolved.error()));
    auto folder = repository.folder_gate().claim(repository, settings, game_uid, *resolved, shown,
                                                 catalog::FolderWork::Install, {dispatch::codes::kFolderOfAnotherGame});
    if (!folder) return unexpected(std::move(folder.error().message));
    if (auto opened = (*folder)->open(false); !opened) {
      if (opened.error() == EEXIST)
        return unexpected(fmt::format("{} is the folder of {}", shown, (*folder)->other_game()));
      return unexpected(util::io_error_text(util::os_error_text(opened.error())));
    }
    return std::move(*folder);
  };
  auto folder = co_await rt.blocking(std::move(claim));
  if (!folder) co_return unexpected(std::move(folder.error()));
  co_return RepairHold{std::move(*repairing), std::move(*folder)};
}

// Registers a repair of the game, runs it over `files` in its claimed folder and takes its entry
// out again, whatever the outcome.
Task<Expected<RepairResult, std::string>> repair_registered(dispatch::App& app, RepairerState& repairer,
                                                            std::string game_uid, const catalog::GameFolder& folder,
                                                            std::vector<FileToRepair> files) {
  auto run = std::make_shared<RepairState>(game_uid);
  if (auto claimed = claim_repair(repairer, game_uid, run); !claimed) co_return unexpected(claimed.error().display());
  RunRegistration<RepairState> registration(*repairer.repairs, run);
  auto result = co_await run_repair(app.runtime(), repairer, repair_events_to_ui(app, game_uid), folder.io().native(),
                                    std::move(files), run);
  if (!result) co_return unexpected(result.error().display());
  co_return std::move(*result);
}

Task<Expected<RepairResult, std::string>> repair_corrupted(std::string game_uid, std::string install_path,
                                                           RepairerState& repairer, catalog::RepoState& repository,
                                                           dispatch::App& app) {
  KLOG_INFO(kRepairCommandsTarget, "Starting corruption repair for game {} at {}", game_uid, install_path);
  auto settings = co_await check_install_path_for(
      app.runtime(), install_path,
      co_await catalog::load_settings_for_folder_work(app.runtime(), repository, "repair"));
  if (!settings) co_return unexpected(std::move(settings.error()));
  // Held from before the verification: what it finds is what the repair writes, in the folder it
  // read, with nothing else working there in between.
  auto hold = co_await hold_for_repair(app.runtime(), repository, *settings, game_uid, install_path);
  if (!hold) co_return unexpected(std::move(hold.error()));

  KLOG_INFO(kRepairCommandsTarget, "Running deep verification before repair for {} at {}", game_uid, install_path);
  auto verified =
      co_await start_verification(app.runtime(), *repairer.verifications, verify_progress_to_ui(app, game_uid),
                                  game_uid, install_path, VerifyMode::Deep, hold->folder->io());
  if (!verified) co_return unexpected(RepairError::verification(verified.error()).display());
  if (verified->issues.empty()) {
    KLOG_INFO(kRepairCommandsTarget, "No issues found during verification for {}", game_uid);
    RepairResult nothing;
    nothing.game_uid = game_uid;
    nothing.success = true;
    nothing.duration_ms = verified->duration_ms;
    co_return nothing;
  }
  co_return co_await repair_registered(app, repairer, std::move(game_uid), *hold->folder, files_to_repair(*verified));
}

Task<Expected<RepairResult, std::string>> repair_specific_files(std::string game_uid, std::string install_path,
                                                                std::vector<FileToRepair> files,
                                                                RepairerState& repairer, catalog::RepoState& repository,
                                                                dispatch::App& app) {
  KLOG_INFO(kRepairCommandsTarget, "Starting targeted repair for game {} at {}: {} files", game_uid, install_path,
            files.size());
  auto settings = co_await check_install_path_for(
      app.runtime(), install_path,
      co_await catalog::load_settings_for_folder_work(app.runtime(), repository, "repair"));
  if (!settings) co_return unexpected(std::move(settings.error()));
  auto hold = co_await hold_for_repair(app.runtime(), repository, *settings, game_uid, install_path);
  if (!hold) co_return unexpected(std::move(hold.error()));
  // Files are repaired in an installation only: written into a folder without the game's hash file
  // (an uninstall done meanwhile, say), they would be files that no uninstall knows as the game's.
  if (!catalog::holds_regular_file(hold->folder->fd(), catalog::kHashFileName)) {
    co_return unexpected(RepairError::no_hash_file().display());
  }
  co_return co_await repair_registered(app, repairer, std::move(game_uid), *hold->folder, std::move(files));
}

Task<bool> cancel_repair(std::string game_uid, RepairerState& repairer) {
  KLOG_INFO(kRepairCommandsTarget, "Cancelling repair for game {}", game_uid);
  const auto run = repairer.repairs->find(game_uid);
  if (run) run->cancelled.store(true);
  co_return run != nullptr;
}

Task<std::optional<RepairProgress>> get_repair_progress(std::string game_uid, RepairerState& repairer) {
  const auto run = repairer.repairs->find(game_uid);
  if (!run) co_return std::nullopt;
  co_return repair_progress_snapshot(*run);
}

Task<bool> is_repairing(std::string game_uid, RepairerState& repairer) {
  co_return repairer.repairs->contains(game_uid);
}

}  // namespace

void register_repair_commands(dispatch::CommandTable& table) {
  table.add(dispatch::task_command("repair_corrupted", &repair_corrupted, dispatch::arg("gameUid"),
                                   dispatch::arg("installPath"), dispatch::state("repairer"),
                                   dispatch::state("repository")));
  table.add(dispatch::task_command("repair_specific_files", &repair_specific_files, dispatch::arg("gameUid"),
                                   dispatch::arg("installPath"), dispatch::arg("files"), dispatch::state("repairer"),
                                   dispatch::state("repository")));
  table.add(
      dispatch::task_command("cancel_repair", &cancel_repair, dispatch::arg("gameUid"), dispatch::state("repairer")));
  table.add(dispatch::task_command("get_repair_progress", &get_repair_progress, dispatch::arg("gameUid"),
                                   dispatch::state("repairer")));
  table.add(
      dispatch::task_command("is_repairing", &is_repairing, dispatch::arg("gameUid"), dispatch::state("repairer")));
}

}  // namespace kestro::gamefiles
