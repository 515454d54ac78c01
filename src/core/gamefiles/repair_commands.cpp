#include "core/gamefiles/repair_commands.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/catalog/folder_gate.hpp"
#include "core/catalog/game_folder.hpp"
#include "core/catalog/game_use.hpp"
#include "core/catalog/install_commands.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/dispatch/app.hpp"
#include "core/gamefiles/content_names.hpp"
#include "core/gamefiles/manifest.hpp"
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

// A repair's failure other than the folder gate's refusals (which keep their codes), with the
// text it has always carried.
dispatch::Rejection repair_failed(std::string text) {
  return dispatch::refusal(dispatch::codes::kRepairFailed, std::move(text));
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

// The install path checked against the install roots, then the hold; or the refusal.
Task<Expected<RepairHold, dispatch::Rejection>> hold_for_repair(Runtime& rt, catalog::RepoState& repository,
                                                                const std::string& game_uid,
                                                                const std::string& install_path) {
  auto settings = co_await check_install_path_for(
      rt, install_path, co_await catalog::load_settings_for_folder_work(rt, repository, "repair"));
  if (!settings) co_return unexpected(repair_failed(std::move(settings.error())));
  auto repairing = repository.use_checks().claim(game_uid, catalog::GameUse::Repairing);
  if (!repairing) {
    const RepairError refused = repairing.error() == catalog::GameUse::Repairing
                                    ? RepairError::already_in_progress(game_uid)
                                    : RepairError::in_use(game_uid, catalog::game_use_text(repairing.error()));
    KLOG_WARN(kRepairCommandsTarget, "{}", refused.display());
    co_return unexpected(repair_failed(refused.display()));
  }
  auto claim = [&]() -> Expected<std::unique_ptr<catalog::GameFolder>, dispatch::Rejection> {
    const std::string shown(util::trim_unicode(install_path));
    auto resolved = settings::resolve_install_path(shown, *settings);
    if (!resolved) return unexpected(repair_failed(std::move(resolved.error())));
    auto folder = repository.folder_gate().claim(repository, *settings, game_uid, *resolved, shown,
                                                 catalog::FolderWork::Install, {dispatch::codes::kFolderOfAnotherGame});
    if (!folder) return unexpected(std::move(folder.error()));
    if (auto opened = (*folder)->open(false); !opened) {
      if (opened.error() == EEXIST) return unexpected((*folder)->other_game_refusal());
      return unexpected(repair_failed(util::io_error_text(util::os_error_text(opened.error()))));
    }
    return std::move(*folder);
  };
  auto folder = co_await rt.blocking(std::move(claim));
  if (!folder) co_return unexpected(std::move(folder.error()));
  co_return RepairHold{std::move(*repairing), std::move(*folder)};
}

// The entries a targeted repair writes: each entry given must be one the hash file of the claimed
// folder lists (the verifier's reading of it: every path once, the first fragment's entry where two
// list it), at the same path, with the same hash and size, and it is written with what the hash file
// says. The launcher's own records (the hash file, the version files, the temporary folder) are
// never one: written by a repair, they would no longer say what is installed, and the game could be
// neither verified nor uninstalled. A path the hash file does not list could be any file of the
// player's (a save, say). The first entry refused refuses the whole repair, before anything is
// written. Reads the hash file; run it on the blocking pool.
Expected<std::vector<FileToRepair>, dispatch::Rejection> listed_entries(const catalog::GameFolder& folder,
                                                                        const std::vector<FileToRepair>& given) {
  namespace c = dispatch::codes;
  const auto not_listed = [](std::string_view why, const std::string& path) {
    KLOG_WARN(kRepairCommandsTarget, "Refused to repair {}: {}", path, why);
    return dispatch::refusal(c::kRepairFileNotListed, fmt::format("Cannot repair {}: {}", path, why));
  };
  auto listed = load_listed_files(folder.io());
  if (!listed) return unexpected(repair_failed(listed.error().display()));
  // Only the paths given are looked up: a hash file lists up to a million.
  std::unordered_map<std::string, const ExpectedFile*> wanted;
  std::vector<std::string> paths;
  paths.reserve(given.size());
  for (const FileToRepair& file : given) {
    std::string path = file.path;
    if (!normalize_manifest_path(path))
      return unexpected(not_listed("the game's hash file does not list it", file.path));
    if (is_reserved_manifest_path(path)) {
      return unexpected(not_listed("it is one of the launcher's own records", file.path));
    }
    wanted.emplace(path, nullptr);
    paths.push_back(std::move(path));
  }
  for (const ExpectedFile& entry : listed->files) {
    if (const auto it = wanted.find(std::string(entry.path)); it != wanted.end()) it->second = &entry;
  }
  std::vector<FileToRepair> files;
  files.reserve(given.size());
  for (std::size_t i = 0; i < given.size(); ++i) {
    const FileToRepair& file = given[i];
    const ExpectedFile* entry = wanted.at(paths[i]);
    if (!entry) return unexpected(not_listed("the game's hash file does not list it", file.path));
    std::string hash = file.expected_hash;
    if (!normalize_content_hash(hash) || entry->hash != hash || entry->size != file.expected_size) {
      return unexpected(not_listed("the game's hash file lists it with another hash or size", file.path));
    }
    files.push_back(FileToRepair{paths[i], std::string(entry->hash.view()), entry->size, file.status});
  }
  return files;
}

// Registers a repair of the game, runs it over `files` in its claimed folder and takes its entry
// out again, whatever the outcome.
Task<Expected<RepairResult, dispatch::Rejection>> repair_registered(dispatch::App& app, RepairerState& repairer,
                                                                    std::string game_uid,
                                                                    const catalog::GameFolder& folder,
                                                                    std::vector<FileToRepair> files) {
  auto run = std::make_shared<RepairState>(game_uid);
  if (auto claimed = claim_repair(repairer, game_uid, run); !claimed) {
    co_return unexpected(repair_failed(claimed.error().display()));
  }
  RunRegistration<RepairState> registration(*repairer.repairs, run);
  auto result = co_await run_repair(app.runtime(), repairer, repair_events_to_ui(app, game_uid), folder.io().native(),
                                    std::move(files), run);
  if (!result) co_return unexpected(repair_failed(result.error().display()));
  co_return std::move(*result);
}

Task<Expected<RepairResult, dispatch::Rejection>> repair_corrupted(std::string game_uid, std::string install_path,
                                                                   RepairerState& repairer,
                                                                   catalog::RepoState& repository, dispatch::App& app) {
  KLOG_INFO(kRepairCommandsTarget, "Starting corruption repair for game {} at {}", game_uid, install_path);
  // Held from before the verification: what it finds is what the repair writes, in the folder it
  // read, with nothing else working there in between.
  auto hold = co_await hold_for_repair(app.runtime(), repository, game_uid, install_path);
  if (!hold) co_return unexpected(std::move(hold.error()));

  KLOG_INFO(kRepairCommandsTarget, "Running deep verification before repair for {} at {}", game_uid, install_path);
  auto verified =
      co_await start_verification(app.runtime(), *repairer.verifications, verify_progress_to_ui(app, game_uid),
                                  game_uid, install_path, VerifyMode::Deep, hold->folder->io());
  if (!verified) co_return unexpected(repair_failed(RepairError::verification(verified.error()).display()));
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

Task<Expected<RepairResult, dispatch::Rejection>> repair_specific_files(std::string game_uid, std::string install_path,
                                                                        std::vector<FileToRepair> files,
                                                                        RepairerState& repairer,
                                                                        catalog::RepoState& repository,
                                                                        dispatch::App& app) {
  KLOG_INFO(kRepairCommandsTarget, "Starting targeted repair for game {} at {}: {} files", game_uid, install_path,
            files.size());
  auto hold = co_await hold_for_repair(app.runtime(), repository, game_uid, install_path);
  if (!hold) co_return unexpected(std::move(hold.error()));
  // Files are repaired in an installation only: written into a folder without the game's hash file
  // (an uninstall done meanwhile, say), they would be files that no uninstall knows as the game's.
  if (!catalog::holds_regular_file(hold->folder->fd(), catalog::kHashFileName)) {
    co_return unexpected(repair_failed(RepairError::no_hash_file().display()));
  }
  auto listed =
      co_await app.runtime().blocking([&folder = *hold->folder, &files] { return listed_entries(folder, files); });
  if (!listed) co_return unexpected(std::move(listed.error()));
  co_return co_await repair_registered(app, repairer, std::move(game_uid), *hold->folder, std::move(*listed));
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
