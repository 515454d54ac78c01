/*
 * Runs the self-update for the web UI: commands to check, download and install, and a delayed
 * check at startup. UpdaterState links the steps: a check that finds an offerable release sets
 * Available, a download moves from there to ReadyToInstall and leaves a kept package, and an
 * install starts from that status and ends in a restart request. Download and install each build a
 * new updater and read the feed again, so they don't rely on the release seen by the check.
 * Failures past the status guard are stored in the state and sent as an event.
 */
#include "core/updater/updater_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/catalog/offline.hpp"
#include "core/dispatch/app.hpp"
#include "core/dispatch/events.hpp"
#include "core/dispatch/refusal_codes.hpp"
#include "core/log/log.hpp"
#include "core/settings/settings_store.hpp"
#include "core/updater/installer.hpp"
#include "core/updater/platform_updater.hpp"
#include "core/updater/refused_releases.hpp"
#include "core/updater/updater_state.hpp"
#include "core/util/env.hpp"

namespace kestro::updater {

namespace {

namespace codes = dispatch::codes;

// What a killed update left behind goes at the next check, off the runtime's threads.
Task<void> sweep_update_leftovers_now(Runtime& rt) {
  co_await rt.blocking([] { sweep_update_leftovers(default_install_target()); });
}

constexpr std::string_view kUpdaterTarget = "kestro_launcher_lib::commands::updater";

// For events without data: the payload is the JSON text null, passed as it stands, whereas the
// helpers below hand over a value to emit.
void emit_update_event(dispatch::App& app, dispatch::Event event) { app.emit(event, "null"); }
void emit_update_available(dispatch::App& app, const UpdateInfo& info) {
  app.emit_value(dispatch::events::kUpdateAvailable, info);
}
void emit_update_error(dispatch::App& app, const std::string& text) {
  app.emit_value(dispatch::events::kUpdateError, text);
}
void emit_update_download_progress(dispatch::App& app, const UpdateDownloadProgress& progress) {
  app.emit_value(dispatch::events::kUpdateDownloadProgress, progress);
}

// The feed of the application configuration, or KESTRO_LAUNCHER_UPDATE_URL (a loopback feed for
// tests and local runs).
Expected<PlatformUpdater, std::string> obtain_updater(dispatch::App& app, const UpdaterState& state) {
  const auto& configured = app.context().plugins.updater;
  UpdaterConfig config;
  if (auto url = util::env_if_not_blank("KESTRO_LAUNCHER_UPDATE_URL")) {
    config.endpoint = std::string(*url);
  } else if (!configured.endpoints.empty()) {
    config.endpoint = configured.endpoints.front();
  } else {
    return unexpected(std::string("no update endpoint is configured"));
  }
  config.pubkey = configured.pubkey;
  config.current_version = app.context().version;
  config.install_target = state.install_target();
  return PlatformUpdater::create(std::move(config));
}

// The last field, download_size, stays empty because the feed's release carries no size; the size
// is first seen in the server's answer to the download.
UpdateInfo update_info_from_release(const Release& release) {
  return UpdateInfo{release.version, release.current_version, release.notes, release.date, std::nullopt};
}

// Every failure of a command is kept in the state and told to the UI; answers the text for the
// command's own failure.
std::string record_failure(dispatch::App& app, UpdaterState& state, std::string text, bool clear_progress) {
  KLOG_ERROR(kUpdaterTarget, "{}", text);
  // The state is updated before the event goes out, so a page that reads the state on receiving
  // the event finds this error there.
  state.set_update_error(text);
  if (clear_progress) state.set_download_progress(std::nullopt);
  emit_update_error(app, text);
  return text;
}

UpdateRejection rejection(const dispatch::RefusalCode& code, std::string message) {
  return {std::string(code.name), std::move(message)};
}

// Whether the updates are looked for at all: the setting checkUpdatesOnStart governs every check,
// and offline mode (the setting or KESTRO_LAUNCHER_OFFLINE_MODE) sends nothing to the feed.
bool checks_allowed(const settings::Settings& settings) {
  return settings.check_updates_on_start && !catalog::offline_mode_enabled(settings);
}

// Whether a release the feed offers may be offered to the user: one whose signature already
// shows it cannot be installed is refused now, and one refused before is not offered again.
Task<bool> offerable(Runtime& rt, const Release& release) {
  if (release.refusal) {
    KLOG_WARN(kUpdaterTarget, "Update {} refused before download: {}", release.version, *release.refusal);
    co_await rt.blocking([&release] { remember_refused(release, *release.refusal); });
    co_return false;
  }
  if (co_await rt.blocking([&release] { return was_refused(release); })) {
    KLOG_INFO(kUpdaterTarget, "Update {} was refused before and is not offered again", release.version);
    co_return false;
  }
  co_return true;
}

// A failed download or install: recorded, told to the UI and, when what the feed serves did not
// check out (`from_feed`: not a copy kept on this machine), the release refused for good.
// (Arguments are references: GCC 12 mishandles temporaries with destructors in a co_await.)
Task<UpdateRejection> download_failure(dispatch::App& app, UpdaterState& state, std::string_view what,
                                       const Release& release, const UpdateFailure& failure, bool clear_progress,
                                       bool from_feed = true) {
  std::string text = record_failure(app, state, fmt::format("{}: {}", what, failure.text), clear_progress);
  if (!failure.unverified) co_return rejection(codes::kUpdateFailed, std::move(text));
  if (from_feed) co_await app.runtime().blocking([&release, &failure] { remember_refused(release, failure.text); });
  co_return rejection(codes::kUpdateUnverified, std::move(text));
}

// Stores and sends one progress record per received piece. It runs in the download itself, so
// the records come in order and none can arrive after the download ended.
ChunkCallback progress_reporter(dispatch::App& app, UpdaterState& state) {
  return
      [&app, &state, downloaded = std::uint64_t{0}](std::uint64_t length, std::optional<std::uint64_t> total) mutable {
        downloaded += length;
        UpdateDownloadProgress progress{
            downloaded, total, total ? static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0 : 0.0};
        state.set_download_progress(progress);
        emit_update_download_progress(app, progress);
      };
}

// The updater travels with the release it found, so the download or install that follows uses the
// same key, running version and target as the check.
struct FreshRelease {
  PlatformUpdater updater;
  Release release;
};

// What the download and install commands start with: a new updater and a new look at the feed.
// Callers pass nothing but named values and views into their co_await expressions: GCC 12
// mishandles temporaries with destructors there.
Task<Expected<FreshRelease, std::string>> fresh_release(dispatch::App& app, UpdaterState& state,
                                                        std::string_view check_failed, std::string_view no_update,
                                                        bool clear_progress) {
  auto updater = obtain_updater(app, state);
  if (!updater) {
    co_return unexpected(
        record_failure(app, state, fmt::format("Failed to get updater: {}", updater.error()), clear_progress));
  }
  auto found = co_await updater->check();
  if (!found) {
    co_return unexpected(record_failure(app, state, fmt::format("{}{}", check_failed, found.error()), clear_progress));
  }
  if (!*found) co_return unexpected(record_failure(app, state, std::string(no_update), clear_progress));
  co_return FreshRelease{std::move(*updater), std::move(**found)};
}

std::string guard_text(std::string_view what, UpdateStatus found) {
  return fmt::format("{}: current status is {}", what, status_display_name(found));
}

Task<UpdateState> get_update_state(UpdaterState& state) { co_return state.get_state(); }

Task<void> reset_update_state(UpdaterState& state) {
  state.reset();
  co_return;
}

// Asks the feed and brings the state, the events and the answer into line. The settings come
// first: if they cannot be loaded, the error is returned without touching the state, and if checks
// are not allowed the answer is "not available" with no event and the status as it was.
Task<Expected<UpdateCheckResult, std::string>> check_for_updates(UpdaterState& state, dispatch::App& app) {
  auto settings = co_await settings::load_settings(app.runtime());
  if (!settings) co_return unexpected(settings.error().display());
  if (!checks_allowed(*settings)) co_return UpdateCheckResult{false, std::nullopt};
  // Clearing the old error here keeps a message from an earlier attempt from standing beside the
  // new result.
  state.set_status(UpdateStatus::Checking);
  state.clear_update_error();
  emit_update_event(app, dispatch::events::kUpdateChecking);
  auto updater = obtain_updater(app, state);
  if (!updater) {
    co_return unexpected(record_failure(app, state, fmt::format("Failed to get updater: {}", updater.error()), false));
  }
  // Done before the feed is asked, so leftovers are cleared even when the feed cannot be reached.
  co_await sweep_update_leftovers_now(app.runtime());
  auto found = co_await updater->check();
  if (!found) {
    co_return unexpected(
        record_failure(app, state, fmt::format("Failed to check for updates: {}", found.error()), false));
  }
  // The order matters: offerable needs a release, so the empty case must be ruled out first. A
  // refused release ends like no release at all, and the page sees UpToDate either way.
  if (!*found || !co_await offerable(app.runtime(), **found)) {
    state.set_status(UpdateStatus::UpToDate);
    state.set_update_info(std::nullopt);
    emit_update_event(app, dispatch::events::kUpdateNotAvailable);
    // Logged only when the feed had nothing newer; for a refused release offerable has already
    // logged the reason.
    if (!*found) KLOG_INFO(kUpdaterTarget, "No updates available, already up to date");
    co_return UpdateCheckResult{false, std::nullopt};
  }
  auto info = update_info_from_release(**found);
  // The release details are stored before the status turns Available, so a reader who sees that
  // status also finds what is available.
  state.set_update_info(info);
  state.set_status(UpdateStatus::Available);
  emit_update_available(app, info);
  KLOG_INFO(kUpdaterTarget, "Update available: {} -> {}", info.current_version, info.version);
  co_return UpdateCheckResult{true, std::move(info)};
}

Task<Expected<void, UpdateRejection>> download_update(UpdaterState& state, dispatch::App& app) {
  // Tests the status and moves it in one call, which lets one download start from Available. A
  // second request during the download is answered "Cannot download update: current status is
  // Downloading". This rejection skips record_failure, so it does not overwrite the state of the
  // download in progress.
  if (auto passed = state.change_status_from(UpdateStatus::Available, UpdateStatus::Downloading); !passed) {
    co_return unexpected(rejection(codes::kUpdateWrongStatus, guard_text("Cannot download update", passed.error())));
  }
  emit_update_event(app, dispatch::events::kUpdateDownloading);
  auto fresh =
      co_await fresh_release(app, state, "Failed to check for update: ", "No update available to download", true);
  if (!fresh) co_return unexpected(rejection(codes::kUpdateFailed, std::move(fresh.error())));
  ChunkCallback on_chunk = progress_reporter(app, state);
  FinishCallback on_finish = [] { KLOG_INFO(kUpdaterTarget, "Update download finished"); };
  auto package = co_await fresh->updater.download(fresh->release, std::move(on_chunk), std::move(on_finish));
  if (!package) {
    co_return unexpected(
        co_await download_failure(app, state, "Failed to download update", fresh->release, package.error(), true));
  }
  // install_update takes exactly this package, not another download.
  auto keep = [bytes = std::move(*package), release = fresh->release] {
    // The size is answered with the result because the bytes now belong to this job and are gone
    // from the coroutine.
    return std::make_pair(bytes.size(), KeptPackage::keep(bytes, release.version, release.signature));
  };
  auto [size, kept] = co_await app.runtime().blocking(std::move(keep));
  // Failing to store the package is a plain failure, not an unverified one: the download had
  // passed its checks, so the release is not refused.
  if (!kept) {
    co_return unexpected(
        rejection(codes::kUpdateFailed,
                  record_failure(app, state, fmt::format("Failed to download update: {}", kept.error()), true)));
  }
  // The package must be in place before the status changes, since ReadyToInstall is what lets
  // install_update in and it then looks for the kept package.
  state.keep_package(std::move(*kept));
  state.set_status(UpdateStatus::ReadyToInstall);
  state.set_download_progress(std::nullopt);
  emit_update_event(app, dispatch::events::kUpdateDownloaded);
  KLOG_INFO(kUpdaterTarget, "Update downloaded successfully ({} bytes)", size);
  co_return Expected<void, UpdateRejection>{};
}

// Installs the package kept by download_update if the feed still offers that version, and
// otherwise downloads the one offered now. For example, with 1.5.0 kept and 1.6.0 in the feed,
// 1.6.0 is fetched and installed. The restart is requested only after the program was replaced.
Task<Expected<void, UpdateRejection>> install_update(UpdaterState& state, dispatch::App& app) {
  if (auto passed = state.change_status_from(UpdateStatus::ReadyToInstall, UpdateStatus::Installing); !passed) {
    co_return unexpected(rejection(codes::kUpdateWrongStatus, guard_text("Cannot install update", passed.error())));
  }
  emit_update_event(app, dispatch::events::kUpdateInstalling);
  KLOG_INFO(kUpdaterTarget, "Installing update...");
  auto fresh = co_await fresh_release(app, state, "Failed to get update: ", "No update available to install", false);
  if (!fresh) co_return unexpected(rejection(codes::kUpdateFailed, std::move(fresh.error())));

  std::string package;
  std::string signature;
  const auto kept = state.kept_package();
  // Both versions come from Release::version, which check writes in one normal form, so comparing
  // the strings is enough.
  const bool from_kept = kept && kept->version() == fresh->release.version;
  if (from_kept) {
    auto read = [kept] { return kept->read(); };
    auto bytes = co_await app.runtime().blocking(std::move(read));
    if (!bytes) {
      co_return unexpected(
          rejection(codes::kUpdateFailed,
                    record_failure(app, state, fmt::format("Failed to install update: {}", bytes.error()), false)));
    }
    package = std::move(*bytes);
    // The signature kept with the bytes is used, not the feed's current one: the same version may
    // have been signed again since, and the new signature need not match the old package.
    signature = kept->signature();
  } else {
    // The feed moved on since the download: the package it offers now is fetched and checked.
    ChunkCallback ignore_chunks;
    FinishCallback on_finish = [] { KLOG_INFO(kUpdaterTarget, "Download for install complete"); };
    auto bytes = co_await fresh->updater.download(fresh->release, std::move(ignore_chunks), std::move(on_finish));
    if (!bytes) {
      co_return unexpected(co_await download_failure(app, state, "Failed to download update for install",
                                                     fresh->release, bytes.error(), false));
    }
    package = std::move(*bytes);
    signature = fresh->release.signature;
  }
  // The signature is checked again right before the program is replaced: the kept file could
  // have been changed on disk since the download.
  auto install = [&updater = fresh->updater, &release = fresh->release, &package, &signature] {
    return updater.install(package, signature, release.version);
  };
  auto installed = co_await app.runtime().blocking(std::move(install));
  if (!installed) {
    // A kept copy that fails its check says something about the file on this machine, not about
    // what the feed serves, so in that case the release is not added to the refused list.
    co_return unexpected(co_await download_failure(app, state, "Failed to install update", fresh->release,
                                                   installed.error(), false, !from_kept));
  }
  // Dropped only after a successful install; the failure paths above leave it in the state.
  state.keep_package(nullptr);
  KLOG_INFO(kUpdaterTarget, "Update install initiated");
  dispatch::request_restart(app);
  co_return Expected<void, UpdateRejection>{};
}

// Does both steps in one command, starting from Available like download_update. The package stays
// in memory between them, so no kept package is made or used, and this command itself sets neither
// ReadyToInstall nor Installing on the way.
Task<Expected<void, UpdateRejection>> download_and_install_update(UpdaterState& state, dispatch::App& app) {
  if (auto passed = state.change_status_from(UpdateStatus::Available, UpdateStatus::Downloading); !passed) {
    co_return unexpected(
        rejection(codes::kUpdateWrongStatus, guard_text("Cannot download and install", passed.error())));
  }
  emit_update_event(app, dispatch::events::kUpdateDownloading);
  auto fresh = co_await fresh_release(app, state, "Failed to check for update: ", "No update available", true);
  if (!fresh) co_return unexpected(rejection(codes::kUpdateFailed, std::move(fresh.error())));
  ChunkCallback on_chunk = progress_reporter(app, state);
  FinishCallback on_finish = [] { KLOG_INFO(kUpdaterTarget, "Update downloaded, starting installation..."); };
  // One call covers both steps, so a broken transfer, a failed check and a failed replacement all
  // arrive in done; the unverified flag is what tells download_failure whether to refuse the
  // release.
  auto done = co_await fresh->updater.download_and_install(app.runtime(), fresh->release, std::move(on_chunk),
                                                           std::move(on_finish));
  if (!done) {
    co_return unexpected(co_await download_failure(app, state, "Failed to download and install update", fresh->release,
                                                   done.error(), true));
  }
  KLOG_INFO(kUpdaterTarget, "Update download and install initiated");
  dispatch::request_restart(app);
  co_return Expected<void, UpdateRejection>{};
}

}  // namespace

void register_updater_commands(dispatch::CommandTable& table) {
  // The strings are the names the commands are registered under, so renaming one also means
  // changing its callers. Each handler takes the UpdaterState as its first parameter.
  table.add(dispatch::task_command("get_update_state", &get_update_state, dispatch::state("state")));
  table.add(dispatch::task_command("check_for_updates", &check_for_updates, dispatch::state("state")));
  table.add(dispatch::task_command("download_update", &download_update, dispatch::state("state")));
  table.add(dispatch::task_command("install_update", &install_update, dispatch::state("state")));
  table.add(
      dispatch::task_command("download_and_install_update", &download_and_install_update, dispatch::state("state")));
  table.add(dispatch::task_command("reset_update_state", &reset_update_state, dispatch::state("state")));
}

// The check nobody asked for, so it is quieter than check_for_updates: of the update events it
// sends only the one for an available release, and failures go to the log. The state is held by
// shared pointer and so outlives the delay, while app is a reference and must live until the task
// ends.
Task<void> check_updates_on_startup(dispatch::App& app, std::shared_ptr<UpdaterState> state,
                                    std::chrono::steady_clock::duration delay) {
  co_await app.runtime().sleep(delay);
  // Loaded after the delay, so a setting changed in the meantime counts.
  auto settings = co_await settings::load_settings(app.runtime());
  if (!settings) {
    KLOG_ERROR(kUpdaterTarget, "Failed to load settings for update check: {}", settings.error().display());
    co_return;
  }
  // The same two conditions as in checks_allowed, tested one by one so that the log can say which
  // of them stopped the check.
  if (!settings->check_updates_on_start) {
    KLOG_INFO(kUpdaterTarget, "Update checking disabled in settings");
    co_return;
  }
  if (catalog::offline_mode_enabled(*settings)) {
    KLOG_INFO(kUpdaterTarget, "Update checking skipped in offline mode");
    co_return;
  }
  KLOG_INFO(kUpdaterTarget, "Checking for updates on startup...");
  auto updater = obtain_updater(app, *state);
  if (!updater) {
    KLOG_ERROR(kUpdaterTarget, "Failed to get updater: {}", updater.error());
    co_return;
  }
  // Set only once an updater exists: the early returns above leave the status alone, and it cannot
  // be left at Checking by them.
  state->set_status(UpdateStatus::Checking);
  co_await sweep_update_leftovers_now(app.runtime());
  auto found = co_await updater->check();
  if (!found) {
    KLOG_ERROR(kUpdaterTarget, "Failed to check for updates on startup: {}", found.error());
    // The error is stored for a page that reads the state later, but no error event is sent.
    state->set_update_error(fmt::format("Update check failed: {}", found.error()));
    co_return;
  }
  if (!*found || !co_await offerable(app.runtime(), **found)) {
    state->set_status(UpdateStatus::UpToDate);
    if (!*found) KLOG_INFO(kUpdaterTarget, "No updates available on startup");
    co_return;
  }
  auto info = update_info_from_release(**found);
  state->set_update_info(info);
  state->set_status(UpdateStatus::Available);
  emit_update_available(app, info);
  KLOG_INFO(kUpdaterTarget, "Update available on startup: {} -> {}", info.current_version, info.version);
}

}  // namespace kestro::updater
