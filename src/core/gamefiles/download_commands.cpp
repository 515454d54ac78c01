/*
 * Handles the UI's commands for starting, steering and listing downloads, and for checking disk
 * space before one. A start loads the settings, claims the target folder, builds a request from
 * both, reserves the download, stores the path with the game and only then lets the transfer run;
 * a refusal on the way ends it with a coded rejection. Steering works on the active downloads and
 * the persisted queue together, then writes the queue out. The handlers share the download manager
 * and the repository, which the command table passes in as state.
 */
#include "core/gamefiles/download_commands.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/catalog/folder_gate.hpp"
#include "core/catalog/game_settings.hpp"
#include "core/catalog/game_use.hpp"
#include "core/catalog/install_commands.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/dispatch/app.hpp"
#include "core/dispatch/rejection.hpp"
#include "core/gamefiles/download_manager.hpp"
#include "core/gamefiles/download_worker.hpp"
#include "core/gamefiles/progress.hpp"
#include "core/log/log.hpp"
#include "core/settings/install_guard.hpp"
#include "core/settings/settings.hpp"
#include "core/settings/speed_limit.hpp"
#include "core/telemetry/telemetry_store.hpp"
#include "core/util/env.hpp"
#include "core/util/size_text.hpp"

namespace kestro::gamefiles {

namespace {

constexpr std::string_view kDownloadCommandsTarget = "kestro_launcher_lib::commands::download";
constexpr std::uint64_t kMostTransfers = 8;

// The folder a download writes into: the trimmed text the game's stored install path will hold,
// and the folder claimed for it at the folder gate.
struct DownloadFolder {
  std::string text;
  std::shared_ptr<catalog::GameFolder> claimed;
};

// Sets what the different starts have in common; origin and repair are left for the caller to set.
// The path text and the claimed folder come from one DownloadFolder, so the request cannot name
// one folder and hold another.
DownloadRequest request_for(const settings::Settings& settings, std::string game_uid, std::string game_name,
                            DownloadFolder folder, std::string platform, std::string version) {
  DownloadRequest r;
  r.speed_limit = settings::effective_speed_limit(settings);
  r.game_uid = std::move(game_uid);
  r.game_name = std::move(game_name);
  r.install_path = std::move(folder.text);
  r.folder = std::move(folder.claimed);
  r.platform = std::move(platform);
  r.version = std::move(version);
  r.concurrency = download_concurrency(settings);
  return r;
}

// A start refused, with its download error's code, which the UI says it by and acts on (and the
// work that holds the game's folder, when that is why).
dispatch::Rejection start_refused(const gamefiles::DownloadError& error) {
  if (const auto use = error.in_use()) return catalog::in_use_refusal(error.code(), error.display(), *use);
  return dispatch::refusal(error.code(), error.display());
}

// The folder a download is to write into, checked as every download's is at its start: the
// trimmed text (what the game's stored install path will hold, so that the folder written and the
// folder stored are one) inside an install location, then claimed for the game at the folder gate,
// which refuses a folder the game may not have to itself. Answers the folder or the refusal
// (DOWNLOAD_PATH_REFUSED, or the gate's code).
Task<Expected<DownloadFolder, dispatch::Rejection>> checked_download_folder(Runtime& rt, catalog::RepoState& repository,
                                                                            const settings::Settings& settings,
                                                                            const std::string& game_uid,
                                                                            const std::string& install_path) {
  std::string folder(util::trim_unicode(install_path));
  // Runs on the blocking pool and borrows this coroutine's locals and reference parameters; they
  // must stay alive until the await below has finished.
  auto check = [&]() -> Expected<std::shared_ptr<catalog::GameFolder>, dispatch::Rejection> {
    auto resolved = settings::resolve_install_path(folder, settings);
    if (!resolved) return dispatch::reject(dispatch::codes::kDownloadPathRefused, std::move(resolved.error()));
    auto claimed =
        repository.folder_gate().claim(repository, settings, game_uid, *resolved, folder, catalog::FolderWork::Install,
                                       {dispatch::codes::kFolderOfAnotherGame});
    if (!claimed) return unexpected(std::move(claimed.error()));
    return std::shared_ptr<catalog::GameFolder>(std::move(*claimed));
  };
  auto claimed = co_await rt.blocking(std::move(check));
  if (!claimed) co_return unexpected(std::move(claimed.error()));
  co_return DownloadFolder{std::move(folder), std::move(*claimed)};
}

// The result of the shared checks; it owns the folder claim, so dropping it gives up this
// reference to the claim.
struct StartTarget {
  catalog::Game game;
  DownloadFolder folder;
};

// The checks download_game and repair_game share: the folder, then the game found; answers the
// game and the folder to write into, or the refusal (DOWNLOAD_PATH_REFUSED, an install target's
// code, GAME_NOT_FOUND).
Task<Expected<StartTarget, dispatch::Rejection>> prepare_start(Runtime& rt, catalog::RepoState& repository,
                                                               const settings::Settings& settings,
                                                               const std::string& game_uid,
                                                               const std::string& install_path) {
  // Looked up first but judged last: when the folder is refused and the game is unknown too, the
  // caller gets the folder's refusal.
  auto game = co_await catalog::find_loaded_game(repository, game_uid);
  auto folder = co_await checked_download_folder(rt, repository, settings, game_uid, install_path);
  if (!folder) co_return unexpected(std::move(folder.error()));
  if (!game) co_return dispatch::reject<dispatch::codes::kGameNotFound>(game_uid);
  co_return StartTarget{std::move(*game), std::move(*folder)};
}

// Registers the download, then stores the folder it writes as the game's install path (with
// `store_path`), then starts it; answers the download error's code, or INSTALL_PATH_NOT_SAVED. The
// path is stored once nothing can refuse the download any more: a move of the game begun meanwhile
// is refused (it sees the download), and a refused start leaves the stored path, which a move works
// from, as it was.
Task<Expected<void, dispatch::Rejection>> start_storing_path(dispatch::App& app, catalog::RepoState& repository,
                                                             gamefiles::DownloadManager& downloads, DownloadRequest r,
                                                             bool store_path) {
  Runtime& rt = app.runtime();
  // Copied before the request is moved into the reservation, as both are needed afterwards to
  // store the path.
  const std::string game_uid = r.game_uid;
  const std::string folder = r.install_path.native();
  auto reserved = reserve_download(app, downloads, std::move(r));
  if (!reserved) co_return unexpected(start_refused(reserved.error()));
  // False just when a resumed download's game was not found in the repository, since there is then
  // no record to hold the path.
  if (store_path) {
    if (auto stored = co_await catalog::set_game_install_path(rt, repository, game_uid, folder); !stored) {
      { const ReservedDownload taken_back = std::move(*reserved); }
      // The reservation is destroyed in its own scope first, so the queue written here is the one
      // after its release.
      co_await gamefiles::persist_download_queue(rt, downloads);
      co_return dispatch::reject(dispatch::codes::kInstallPathNotSaved, stored.error().display());
    }
  }
  co_await start_reserved_download(std::move(*reserved));
  co_return Expected<void, dispatch::Rejection>{};
}

Task<Expected<void, dispatch::Rejection>> download_game(std::string game_uid, std::string install_path,
                                                        gamefiles::DownloadManager& downloads,
                                                        catalog::RepoState& repository,
                                                        telemetry::TelemetryState& usage, dispatch::App& app) {
  Runtime& rt = app.runtime();
  KLOG_INFO(kDownloadCommandsTarget, "Starting download for game {} to {}", game_uid, install_path);
  // Loaded once, so the folder check and the transfer limits of this start rest on the same
  // settings.
  const settings::Settings settings = co_await catalog::load_settings_for_folder_work(rt, repository, "download");
  auto target = co_await prepare_start(rt, repository, settings, game_uid, install_path);
  if (!target) co_return unexpected(std::move(target.error()));
  // The version comes from the repository's game and the platform from platform_key(); a resumed
  // download takes both from its queue entry instead, so it goes on with the version it was queued
  // with.
  DownloadRequest r = request_for(settings, game_uid, target->game.name, std::move(target->folder),
                                  std::string(catalog::platform_key()), target->game.version);
  r.origin = DownloadOrigin::New;
  if (auto started = co_await start_storing_path(app, repository, downloads, std::move(r), true); !started) {
    co_return unexpected(std::move(started.error()));
  }
  // Reached only after a successful start, so refused starts are not counted; repairs and resumed
  // downloads do not count here either.
  telemetry::record_usage_metric(usage, telemetry::UsageCounter::DownloadStarted);
  co_return Expected<void, dispatch::Rejection>{};
}

Task<Expected<void, dispatch::Rejection>> repair_game(std::string game_uid, std::string install_path,
                                                      gamefiles::DownloadManager& downloads,
                                                      catalog::RepoState& repository, dispatch::App& app) {
  Runtime& rt = app.runtime();
  KLOG_INFO(kDownloadCommandsTarget, "Starting repair for game {} in {}", game_uid, install_path);
  const settings::Settings first = co_await catalog::load_settings_for_folder_work(rt, repository, "repair");
  auto target = co_await prepare_start(rt, repository, first, game_uid, install_path);
  if (!target) co_return unexpected(std::move(target.error()));
  // Read again after the folder check: the folder is judged by the first settings, while speed
  // limit and concurrency follow a change saved during the checks.
  const settings::Settings settings = co_await catalog::load_settings_for(rt, "repair");
  DownloadRequest r = request_for(settings, game_uid, target->game.name, std::move(target->folder),
                                  std::string(catalog::platform_key()), target->game.version);
  r.repair = true;
  r.origin = DownloadOrigin::Repair;
  co_return co_await start_storing_path(app, repository, downloads, std::move(r), true);
}

Task<Expected<void, dispatch::Rejection>> resume_persisted_download(std::string game_uid,
                                                                    gamefiles::DownloadManager& downloads,
                                                                    catalog::RepoState& repository,
                                                                    dispatch::App& app) {
  Runtime& rt = app.runtime();
  KLOG_INFO(kDownloadCommandsTarget, "Resuming persisted download for game {}", game_uid);
  const settings::Settings settings = co_await catalog::load_settings_for_folder_work(rt, repository, "resume");
  const auto game = co_await catalog::find_loaded_game(repository, game_uid);
  // A queued download may outlive its game's entry in the repository; the uid then serves as the
  // name, and no path is stored at the end.
  const std::string name = game ? game->name : game_uid;
  // The entry is copied out inside the callback, as a pointer into the queue must not be used once
  // read_queue has returned.
  auto entry = downloads.read_queue(
      [&](const gamefiles::DownloadQueueMap& queue) -> std::optional<gamefiles::PersistedDownload> {
        if (const auto* found = queue.find(game_uid)) return *found;
        return std::nullopt;
      });
  if (!entry) co_return unexpected(start_refused(gamefiles::DownloadError::not_found(game_uid)));
  KLOG_INFO(kDownloadCommandsTarget, "Resuming persisted download for {} from {}", game_uid, entry->install_path);
  // The folder is checked now as a new download's would be: since the queue was written, its
  // location may have been removed, the folder replaced by a link, or another game installed there.
  auto folder = co_await checked_download_folder(rt, repository, settings, game_uid, entry->install_path);
  // On refusal the queue entry is not touched here, so the resume can be tried again once the
  // folder is in order.
  if (!folder) co_return unexpected(std::move(folder.error()));
  DownloadRequest r =
      request_for(settings, game_uid, name, std::move(*folder), std::move(entry->platform), std::move(entry->version));
  // The limit saved with the download applies only when the settings give none, and a saved 0 is
  // ignored. With no limit in the settings and 500000 saved, 500000 is used; with 200000 from the
  // settings, 200000 stays.
  if (!r.speed_limit && entry->max_speed_bytes && *entry->max_speed_bytes > 0) r.speed_limit = entry->max_speed_bytes;
  r.origin = DownloadOrigin::Resumed;
  // The game's stored path names the folder written, as after any download's start.
  co_return co_await start_storing_path(app, repository, downloads, std::move(r), game.has_value());
}

// ---- steering ----

enum class FlagChange { Pause, Resume, Cancel };

// Changes the flag on the running transfer and in its queue entry within one read_active callback,
// so the two are changed as one step. Both lookups here nest the callbacks the same way, active
// downloads outside and queue inside; keep that order when adding another.
Task<Expected<void, std::string>> change_flag(gamefiles::DownloadManager& downloads, dispatch::App& app,
                                              const std::string& game_uid, FlagChange change) {
  const bool found = downloads.read_active([&](const auto& active) {
    const auto it = active.find(game_uid);
    if (it == active.end()) return false;
    gamefiles::DownloadHandle& handle = *it->second.handle;
    switch (change) {
      case FlagChange::Pause:
        handle.set_paused(true);
        break;
      case FlagChange::Resume:
        handle.set_paused(false);
        break;
      case FlagChange::Cancel:
        handle.cancel();
        break;
    }
    downloads.write_queue([&](gamefiles::DownloadQueueMap& queue) {
      if (change == FlagChange::Cancel) {
        queue.erase(game_uid);
        return;
      }
      auto* entry = queue.find(game_uid);
      // The handle has already been changed by now, so a missing queue entry still counts as
      // success.
      if (entry == nullptr) return;
      if (change == FlagChange::Pause) {
        entry->is_paused = true;
        // Progress is copied from the handle at the moment of pausing, so the queue persisted
        // below holds the figures of that moment; resuming leaves them as they are.
        entry->downloaded_bytes = handle.downloaded_bytes.load();
        entry->total_bytes = handle.total_bytes.load();
        entry->updated_at = gamefiles::now_unix_millis();
      } else {
        entry->is_paused = false;
      }
    });
    return true;
  });
  // A download known only from the queue (a failed one, or one of an earlier run) has nothing to
  // pause or resume, but cancelling it takes it off the queue: nothing else could.
  const bool dropped = !found && change == FlagChange::Cancel && downloads.read_active([&](const auto& active) {
    // Looked up again because the download may have become active since the first lookup; its
    // queue entry is then left alone and the cancel answers not found. Otherwise erase tells
    // whether there was an entry to drop.
    return !active.contains(game_uid) &&
           downloads.write_queue([&](gamefiles::DownloadQueueMap& queue) { return queue.erase(game_uid); });
  });
  if (!found && !dropped) co_return unexpected(gamefiles::DownloadError::not_found(game_uid).display());
  // Awaited outside the callbacks, so neither the active map nor the queue is held while the queue
  // is being persisted.
  co_await gamefiles::persist_download_queue(app.runtime(), downloads);
  co_return Expected<void, std::string>{};
}

Task<Expected<void, std::string>> pause_download(std::string game_uid, gamefiles::DownloadManager& downloads,
                                                 dispatch::App& app) {
  KLOG_INFO(kDownloadCommandsTarget, "Pausing download for game {}", game_uid);
  co_return co_await change_flag(downloads, app, game_uid, FlagChange::Pause);
}

// Clears the pause flag of an active download; one left over from an earlier run has no handle and
// needs resume_persisted_download.
Task<Expected<void, std::string>> resume_download(std::string game_uid, gamefiles::DownloadManager& downloads,
                                                  dispatch::App& app) {
  KLOG_INFO(kDownloadCommandsTarget, "Resuming download for game {}", game_uid);
  co_return co_await change_flag(downloads, app, game_uid, FlagChange::Resume);
}

Task<Expected<void, std::string>> cancel_download(std::string game_uid, gamefiles::DownloadManager& downloads,
                                                  dispatch::App& app) {
  KLOG_INFO(kDownloadCommandsTarget, "Cancelling download for game {}", game_uid);
  co_return co_await change_flag(downloads, app, game_uid, FlagChange::Cancel);
}

std::vector<gamefiles::PersistedDownload> get_pending_downloads(gamefiles::DownloadManager& downloads) {
  // Builds a copy inside the callback, so the answer stays valid while the queue goes on changing;
  // entries come in queue order, paused ones included.
  return downloads.read_queue([](const gamefiles::DownloadQueueMap& queue) {
    std::vector<gamefiles::PersistedDownload> out;
    out.reserve(queue.size());
    for (const auto& [uid, entry] : queue) out.push_back(entry);
    return out;
  });
}

Task<Expected<DiskSpaceCheck, std::string>> check_disk_space_for_download(std::string install_path,
                                                                          std::uint64_t required_bytes,
                                                                          dispatch::App& app) {
  KLOG_DEBUG(kDownloadCommandsTarget, "Checking disk space for download: path={}, required={}", install_path,
             required_bytes);
  const settings::Settings settings = co_await catalog::load_settings_for(app.runtime(), "disk space check");
  // Refused before the disk is measured, so no figures are given for folders outside the install
  // locations.
  if (auto allowed = settings::validate_install_path(install_path, settings); !allowed) {
    co_return unexpected(std::move(allowed.error()));
  }
  // One measurement answers both the check and the figure shown.
  auto check = [path = std::filesystem::path(install_path), required_bytes] {
    // Local to the closure's call and returned by value with the verdict, so nothing of this
    // coroutine is borrowed by the blocking pool.
    std::optional<std::uint64_t> measured;
    // Handed to ensure_free_space as its way of measuring, so the value it judges is the value
    // kept; a failed measurement leaves it empty.
    auto measure = [&measured](const std::filesystem::path& folder) {
      measured = gamefiles::statvfs_free_space(folder);
      return measured;
    };
    auto passed = gamefiles::ensure_free_space(path, required_bytes, measure);
    return std::pair(std::move(passed), measured);
  };
  auto [passed, measured] = co_await app.runtime().blocking(std::move(check));
  // Too little space is an answer for the UI, not a failure; an error of another kind ends the
  // command with its text.
  if (!passed && passed.error().kind() != gamefiles::DownloadError::Kind::InsufficientDiskSpace) {
    co_return unexpected(passed.error().display());
  }
  DiskSpaceCheck answer;
  answer.sufficient = passed.has_value();
  answer.required_bytes = gamefiles::required_free_space(required_bytes);
  // 0 also stands for a volume that was not measured, so it need not mean a full one.
  answer.available_bytes = measured.value_or(0);
  answer.required_display = util::format_size(answer.required_bytes);
  answer.available_display = util::format_size(answer.available_bytes);
  co_return answer;
}

}  // namespace

// The lower of two limits, one from the download count and one from the CPU share, each between 1
// and 8. With 6 downloads and 50 percent, the share gives ceil(0.5 * 8) = 4 and the answer is 4;
// with 3 downloads it is 3.
std::uint64_t download_concurrency(const settings::Settings& settings) {
  const std::uint64_t by_count =
      settings.concurrent_downloads == 0 ? 1 : std::min<std::uint64_t>(settings.concurrent_downloads, kMostTransfers);
  // Clamped first, so 0 percent is treated as 10 and gives ceil(0.8) = 1, and 250 is treated as
  // 100 and gives 8.
  const double percent = std::clamp<double>(settings.max_download_cpu_usage, 10, 100);
  const double by_cpu_raw = std::ceil(percent / 100.0 * static_cast<double>(kMostTransfers));
  std::uint64_t by_cpu = by_cpu_raw > 0 ? static_cast<std::uint64_t>(by_cpu_raw) : 0;
  by_cpu = by_cpu == 0 ? 1 : std::min(by_cpu, kMostTransfers);
  return std::max<std::uint64_t>(std::min(by_cpu, by_count), 1);
}

// Arguments and states are listed in the order of the handler's parameters, so the two must be
// changed together; a trailing App parameter has no entry.
void register_download_commands(dispatch::CommandTable& table) {
  table.add(dispatch::task_command("download_game", &download_game, dispatch::arg("gameUid"),
                                   dispatch::arg("installPath"), dispatch::state("downloads"),
                                   dispatch::state("repository"), dispatch::state("telemetry")));
  table.add(dispatch::task_command("repair_game", &repair_game, dispatch::arg("gameUid"), dispatch::arg("installPath"),
                                   dispatch::state("downloads"), dispatch::state("repository")));
  table.add(dispatch::task_command("resume_persisted_download", &resume_persisted_download, dispatch::arg("gameUid"),
                                   dispatch::state("downloads"), dispatch::state("repository")));
  table.add(dispatch::task_command("pause_download", &pause_download, dispatch::arg("gameUid"),
                                   dispatch::state("downloads")));
  table.add(dispatch::task_command("resume_download", &resume_download, dispatch::arg("gameUid"),
                                   dispatch::state("downloads")));
  table.add(dispatch::task_command("cancel_download", &cancel_download, dispatch::arg("gameUid"),
                                   dispatch::state("downloads")));
  table.add(dispatch::task_command("get_pending_downloads", &get_pending_downloads, dispatch::state("downloads")));
  table.add(dispatch::task_command("check_disk_space_for_download", &check_disk_space_for_download,
                                   dispatch::arg("installPath"), dispatch::arg("requiredBytes")));
}

}  // namespace kestro::gamefiles
