#include "core/app/setup.hpp"

#include "core/accounts/accounts_state.hpp"
#include "core/activity/activity_store.hpp"
#include "core/catalog/news_feed.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/catalog/server_status.hpp"
#include "core/diagnostics/presence.hpp"
#include "core/dispatch/app.hpp"
#include "core/gamefiles/download_manager.hpp"
#include "core/gamefiles/placed_files.hpp"
#include "core/gamefiles/repairer.hpp"
#include "core/gamefiles/verifier.hpp"
#include "core/games/startup.hpp"
#include "core/instances/game_processes.hpp"
#include "core/instances/instance_launch.hpp"
#include "core/instances/instance_take_back.hpp"
#include "core/instances/running_instances.hpp"
#include "core/launch/launcher_state.hpp"
#include "core/log/log.hpp"
#include "core/playtime/play_session.hpp"
#include "core/session/api_client.hpp"
#include "core/session/auth_session.hpp"
#include "core/session/network_state.hpp"
#include "core/settings/export_guard.hpp"
#include "core/settings/settings_store.hpp"
#include "core/shell/restart_state.hpp"
#include "core/telemetry/uploads.hpp"
#include "core/tray/tray.hpp"
#include "core/updater/updater_commands.hpp"
#include "core/updater/updater_state.hpp"
#include "core/util/env.hpp"

namespace kestro::app {

namespace {

constexpr std::string_view kSetupTarget = "kestro_launcher_lib";

// The tray is optional: without it the launcher runs on, its window closed into nowhere until a
// second start brings it back.
void build_tray(dispatch::App& app) {
  if (auto r = tray::setup_system_tray(app); !r) KLOG_ERROR(kSetupTarget, "Failed to setup system tray: {}", r.error());
}

// The window keeps its icon when the embedded one does not decode.
void show_main_window(dispatch::App& app) {
  auto window = app.get_main_window();
  if (!window) return;
  if (auto icon = tray::load_tray_icon_image()) {
    if (auto r = window->set_icon(*icon); !r) KLOG_WARN(kSetupTarget, "Failed to set window icon: {}", r.error());
  }
  (void)window->show();
}

// The folders a catalogue holds for its games, none once it is gone.
std::optional<std::vector<std::filesystem::path>> game_folders_of(const std::shared_ptr<catalog::RepoState>& repo) {
  if (!repo) return std::nullopt;
  std::vector<std::filesystem::path> folders = repo->folder_gate().claimed_folders();
  for (const catalog::Game& game : repo->games()) {
    const std::filesystem::path stored(util::trim_unicode(game.settings.install_path));
    if (stored.is_absolute()) folders.push_back(stored);
  }
  return folders;
}

Task<bool> catalog_has_game(std::shared_ptr<catalog::RepoState> repo, std::string uid) {
  if (!repo) co_return false;
  co_return (co_await catalog::find_loaded_game(*repo, std::move(uid))).has_value();
}

}  // namespace

std::vector<std::string_view> managed_state_names() {
  return {telemetry::TelemetryState::kStateName,
          shell::RestartState::kStateName,
          activity::ActivityEventsState::kStateName,
          gamefiles::DownloadManager::kStateName,
          gamefiles::VerifierState::kStateName,
          gamefiles::RepairerState::kStateName,
          session::ApiClient::kStateName,
          session::AuthSession::kStateName,
          accounts::AccountsState::kStateName,
          launch::LauncherState::kStateName,
          instances::GameProcesses::kStateName,
          playtime::PlaySessionsState::kStateName,
          updater::UpdaterState::kStateName,
          diagnostics::DiscordState::kStateName,
          catalog::RepoState::kStateName,
          session::NetworkState::kStateName,
          catalog::NewsCacheState::kStateName,
          catalog::ServerStatusCacheState::kStateName,
          settings::SettingsNoticeState::kStateName};
}

// The order of registration is fixed: each subsystem adds its state (with the task that loads
// it) at its numbered place below, so the registry lists the states in this order whatever
// lands first.
shell::ShellResult setup_app(dispatch::App& app, const SetupCaptures& captures) {
  //  1 TelemetryState from the captured snapshot; then, by the captured flags, one more session
  //    counted and the usage-metrics upload task, and the crash-report upload task. The uploads
  //    log their own failures.
  {
    const telemetry::TelemetryState telemetry =
        captures.telemetry ? *captures.telemetry : telemetry::TelemetryState(telemetry::load_telemetry_snapshot());
    app.manage(telemetry);
    if (captures.enable_usage_metrics) {
      telemetry::record_telemetry(telemetry, telemetry::UsageCounter::Session, 1);
      app.runtime().spawn("upload usage metrics", telemetry::upload_usage_metrics(telemetry));
    }
    if (captures.enable_crash_reports)
      app.runtime().spawn("upload crash reports", telemetry::upload_crash_reports(telemetry));
  }
  std::optional<settings::SettingsNotice> settings_notice = captures.settings_notice;
  if (!captures.settings_read) {
    settings::SettingsAtStart start = settings::load_settings_at_start();
    if (start.notice) settings::log_settings_notice(*start.notice);
    settings_notice = std::move(start.notice);
  }
  //  2 RestartState
  app.manage(shell::RestartState{});
  //  3 ActivityEventsState, with its load task (which then records launcher_started)
  {
    auto activity_events = std::make_shared<activity::ActivityEventsState>();
    auto load = [](Runtime& rt, std::shared_ptr<activity::ActivityEventsState> state,
                   runtime::LoadLatch::Ticket ticket) -> Task<void> {
      co_await activity::load_activity_events(rt, *state, std::move(ticket));
    };
    app.runtime().spawn("load activity events",
                        load(app.runtime(), activity_events, activity_events->load_latch().begin()));
    app.states().manage(std::move(activity_events));
  }
  //  4 DownloadManager around the activity list of 3, its queue read from the file first so that
  //    its first save keeps the downloads of the last run (a small file: read here, at once).
  auto downloads = std::make_shared<gamefiles::DownloadManager>(gamefiles::new_game_updater());
  if (auto loaded = gamefiles::load_download_queue_now(*downloads); !loaded) {
    KLOG_WARN(kSetupTarget, "Failed to load download queue: {}", loaded.error().display());
  }
  app.states().manage(downloads);
  //  5 VerifierState
  auto verifier = std::make_shared<gamefiles::VerifierState>();
  app.states().manage(verifier);
  //  6 RepairerState with the registry of 5; it claims its games in the download manager of 4
  auto repairer =
      std::make_shared<gamefiles::RepairerState>(gamefiles::new_game_updater(), verifier->verifications, downloads);
  app.states().manage(repairer);
  //  7 ApiClient
  session::ApiClient api;
  app.manage(api);
  //  8 AuthSession, sharing the ApiClient's base-URL stores. The stored session is loaded before
  //    it is registered: the hook's one blocking wait. The load logs its own outcome.
  session::AuthSession auth(api);
  (void)app.runtime().block_on(session::load_auth_session(app.runtime(), auth));
  app.manage(std::move(auth));
  //  9 AccountsState, with its load task (which logs its own failures)
  auto accounts = std::make_shared<accounts::AccountsState>();
  {
    auto load = [](Runtime& rt, std::shared_ptr<accounts::AccountsState> state,
                   accounts::AccountsState::LoadTicket ticket) -> Task<void> {
      (void)co_await accounts::load_accounts(rt, *state, std::move(ticket));
    };
    app.runtime().spawn("load accounts", load(app.runtime(), accounts, accounts->begin_load()));
    app.states().manage(accounts);
  }
  // 10 LauncherState, empty; beside it the game processes and the games' RPC server that reads
  //    it (they keep it alive, and end the RPC connections before it goes).
  auto launcher_state = std::make_shared<launch::LauncherState>();
  app.states().manage(launcher_state);
  auto game_processes = std::make_shared<instances::GameProcesses>(launcher_state);
  app.states().manage(game_processes);
  // 11 PlaySessionsState, with its load task
  {
    auto play_sessions = std::make_shared<playtime::PlaySessionsState>();
    auto load = [](Runtime& rt, std::shared_ptr<playtime::PlaySessionsState> state,
                   runtime::LoadLatch::Ticket ticket) -> Task<void> {
      co_await playtime::load_play_sessions(rt, *state, std::move(ticket));
    };
    app.runtime().spawn("load play sessions", load(app.runtime(), play_sessions, play_sessions->load_latch().begin()));
    app.states().manage(std::move(play_sessions));
  }
  // The games an earlier run started and that still run are taken back, before any launch can
  // look for an account's instance.
  if (const auto instance_ctx = instances::instance_context(app)) {
    instances::take_back_running_instances(*instance_ctx);
    app.runtime().spawn("keep running instances seen", instances::keep_running_instances_seen(*instance_ctx));
  }
  // 12 UpdaterState (kept for the update check below)
  auto updater_state = std::make_shared<updater::UpdaterState>();
  app.states().manage(updater_state);
  // 13 DiscordState, empty and enabled
  app.states().manage(std::make_shared<diagnostics::DiscordState>());
  // 14 RepoState, its start-up load and the read of the games' stored records begun here (the
  //    start-up task below ends them), so that no command can look a game up in the list before
  //    it is loaded, nor work in a game's folder before the stored records say whose it is.
  runtime::LoadLatch::Ticket games_loaded;
  runtime::LoadLatch::Ticket records_read;
  {
    auto repo = std::make_shared<catalog::RepoState>();
    games_loaded = repo->begin_startup_load();
    records_read = repo->begin_stored_records_read();
    // A running game's folder is neither moved nor removed.
    repo->use_checks().add(catalog::GameUse::Running,
                           [launcher = std::weak_ptr<launch::LauncherState>(launcher_state)](std::string_view uid) {
                             const auto state = launcher.lock();
                             return state && instances::has_running_instance(*state, uid);
                           });
    // Nor is a game being downloaded.
    repo->use_checks().add(catalog::GameUse::Downloading, [downloads](std::string_view game_uid) {
      return downloads->read_active([&](const auto& active) { return active.contains(std::string(game_uid)); });
    });
    // Nor one being repaired.
    repo->use_checks().add(catalog::GameUse::Repairing,
                           [repairer](std::string_view game_uid) { return repairer->repairs->contains(game_uid); });
    // And a game being moved or uninstalled is neither downloaded nor repaired meanwhile, nor is one
    // downloaded while a repair holds it (from its first look at the folder, before its run is
    // registered).
    for (const auto use : {catalog::GameUse::Moving, catalog::GameUse::Uninstalling, catalog::GameUse::Repairing}) {
      downloads->folder_uses().add(use, [repo = std::weak_ptr<catalog::RepoState>(repo), use](std::string_view uid) {
        const auto state = repo.lock();
        return state && state->use_checks().claimed(uid) == use;
      });
    }
    // Nor is a game repaired while it runs or is being launched (a download of it passes this
    // over: an update may be fetched while the game runs).
    downloads->folder_uses().add(
        catalog::GameUse::Running,
        [repo = std::weak_ptr<catalog::RepoState>(repo),
         launcher = std::weak_ptr<launch::LauncherState>(launcher_state)](std::string_view uid) {
          const auto state = repo.lock();
          const auto running = launcher.lock();
          return (state && state->use_checks().shared(uid) == catalog::GameUse::Running) ||
                 (running && instances::has_running_instance(*running, uid));
        });
    // An uninstall removes what the game's records say the launcher placed.
    repo->placed_files().set(&gamefiles::placed_files);
    // No export lands in a game's folder before its records are written there: the guard also
    // refuses the folders claimed for a game's work now and the listed games' stored folders.
    settings::add_game_folders_source(
        [repo = std::weak_ptr<catalog::RepoState>(repo)] { return game_folders_of(repo.lock()); });
    // A game's saved download follows its folder when it is moved.
    repo->set_folder_moved([&rt = app.runtime(), manager = std::weak_ptr<gamefiles::DownloadManager>(downloads)](
                               std::string_view uid, const std::string& from, const std::string& to) {
      if (const auto queue = manager.lock()) gamefiles::follow_moved_folder(rt, *queue, uid, from, to);
    });
    // The accounts' groups belong to games of this list.
    accounts->set_game_check([repo = std::weak_ptr<catalog::RepoState>(repo)](std::string uid) {
      return catalog_has_game(repo.lock(), std::move(uid));
    });
    app.states().manage(std::move(repo));
  }
  // 15 NetworkState from the setting offlineMode, read afresh
  app.manage(session::NetworkState(settings::load_settings_or_default().offline_mode));
  // 16 NewsCacheState and 17 ServerStatusCacheState, each filled from its file before it is
  //    registered, so no command ever sees a cache half loaded.
  auto news_cache = std::make_shared<catalog::NewsCacheState>();
  catalog::load_news_cache(*news_cache);
  app.states().manage(std::move(news_cache));
  auto status_cache = std::make_shared<catalog::ServerStatusCacheState>();
  catalog::load_server_status_cache(*status_cache);
  app.states().manage(std::move(status_cache));
  // 18 SettingsNoticeState: what the start found of an unreadable settings file, for the page.
  app.manage(settings::SettingsNoticeState(std::move(settings_notice)));
  // Then the start-up tasks: the repository start-up, then the update check with the state of 12.
  app.runtime().spawn("check updates on startup", updater::check_updates_on_startup(app, std::move(updater_state)));
  app.runtime().spawn("startup initialize",
                      games::startup_initialize(app, std::move(games_loaded), std::move(records_read)));
  build_tray(app);
  show_main_window(app);
  return {};
}

}  // namespace kestro::app
