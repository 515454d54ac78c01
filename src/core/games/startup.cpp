#include "core/games/startup.hpp"

#include <functional>

#include "core/catalog/game_move.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/catalog/stored_records.hpp"
#include "core/dispatch/events.hpp"
#include "core/gamefiles/update_queries.hpp"
#include "core/games/refresh.hpp"
#include "core/log/log.hpp"
#include "core/net/env_rules.hpp"
#include "core/session/api_client.hpp"
#include "core/session/auth_session.hpp"
#include "core/session/session_restore.hpp"

namespace kestro::games {

using namespace catalog;

namespace {
constexpr std::string_view kStartupTarget = "kestro_launcher_lib::services::repository";
}  // namespace

void emit_games_event(dispatch::App& app, dispatch::Event event, std::string list_json) {
  app.emit(event, std::move(list_json));
}

namespace {

Task<void> send_update_notice(dispatch::App& app, RepoState& repo, GameUpdateAvailable notice) {
  auto info = co_await gamefiles::get_update_info(app.runtime(), repo, notice.game_uid);
  if (info) {
    notice.installed_version = std::move(info->installed_version);
    notice.latest_version = std::move(info->latest_version);
    notice.update_size_display = std::move(info->update_size_display);
    notice.update_size = info->update_size;
  } else {
    KLOG_WARN(kStartupTarget, "Failed to size the update of {}: {}", notice.game_uid, info.error());
  }
  app.emit_value(dispatch::events::kGameUpdateAvailable, notice);
}

}  // namespace

void announce_new_updates(dispatch::App& app, RepoState& repo) {
  for (Game& game : repo.games_with_update()) {
    if (!repo.first_notice_of_update(game.uid, game.version)) continue;
    GameUpdateAvailable notice{game.uid, std::move(game.name), game.installed_version.value_or(""), game.version,
                               "",       std::nullopt};
    app.runtime().spawn("game update notice", send_update_notice(app, repo, std::move(notice)));
  }
}

std::chrono::milliseconds background_refresh_period() {
  return std::chrono::milliseconds(net::env_u64_or("KESTRO_LAUNCHER_GAMES_REFRESH_INTERVAL_MS", 30000));
}

void LandedBundlesSender::landed(const std::string& uid) {
  std::lock_guard lock(mu_);
  unsent_.insert(uid);
  const auto now = std::chrono::steady_clock::now();
  if (!sent_ || now - last_sent_ >= kLandedRecordsInterval) {
    send(now);
    return;
  }
  // What lands within the interval goes out at its end, even when nothing lands after it.
  if (flush_planned_) return;
  flush_planned_ = true;
  app_.runtime().spawn("send the landed bundles",
                       send_later(shared_from_this(), last_sent_ + kLandedRecordsInterval - now));
}

Task<void> LandedBundlesSender::send_later(std::shared_ptr<LandedBundlesSender> self,
                                           std::chrono::steady_clock::duration wait) {
  co_await self->app_.runtime().sleep(wait);
  std::lock_guard lock(self->mu_);
  self->flush_planned_ = false;
  if (!self->unsent_.empty()) self->send(std::chrono::steady_clock::now());
}

void LandedBundlesSender::finish() {
  std::lock_guard lock(mu_);
  if (!unsent_.empty()) send(std::chrono::steady_clock::now());
  if (!sent_) return;
  std::lock_guard events(repo_.list_events_mutex());
  emit_games_event(app_, dispatch::events::kGamesUpdated, repo_.list_json());
}

void LandedBundlesSender::send(std::chrono::steady_clock::time_point now) {
  sent_ = true;
  last_sent_ = now;
  std::lock_guard events(repo_.list_events_mutex());
  app_.emit(dispatch::events::kGamesChanged, repo_.games_json(unsent_));
  unsent_.clear();
}

Task<void> fetch_bundles_and_send(dispatch::App& app, RepoState& repo, std::vector<PendingBundle> pending) {
  if (pending.empty()) co_return;
  auto sender = std::make_shared<LandedBundlesSender>(app, repo);
  // Named, not made in the awaited call: GCC 12 destroys a temporary converted there twice.
  std::function<void(const std::string&)> landed = [sender](const std::string& uid) { sender->landed(uid); };
  co_await fetch_pending_bundles(app.runtime(), repo, std::move(pending), std::move(landed));
  sender->finish();
}

Task<void> refresh_and_send(dispatch::App& app, RepoState& repo, RefreshWhen when) {
  std::vector<PendingBundle> pending;
  {
    auto guard = co_await repo.refresh_lock().lock();
    if (when == RefreshWhen::PreReleaseGameSkipped && !repo.pre_release_game_skipped()) co_return;
    const std::uint64_t generation = repo.settings_generation();
    auto refreshed = co_await refresh_repository_listing_first(app.runtime(), repo);
    if (!refreshed) {
      repo.note_load_failed(refreshed.error().display());
      co_return;
    }
    pending = std::move(refreshed->pending);
    std::lock_guard events(repo.list_events_mutex());
    emit_games_event(app, dispatch::events::kGamesUpdated,
                     repo.store_refreshed_games(std::move(refreshed->games), generation));
  }
  announce_new_updates(app, repo);
  co_await fetch_bundles_and_send(app, repo, std::move(pending));
}

namespace {
Task<void> check_pre_release_then_refresh(dispatch::App& app, RepoState& repo) {
  const bool granted = co_await check_pre_release_access(app.runtime(), repo);
  repo.end_pre_release_check();
  if (granted) co_await refresh_and_send(app, repo, RefreshWhen::PreReleaseGameSkipped);
}
}  // namespace

void check_pre_release_beside(dispatch::App& app, RepoState& repo) {
  if (repo.pre_release_access() || !repo.begin_pre_release_check()) return;
  app.runtime().spawn("pre-release check", check_pre_release_then_refresh(app, repo));
}

Task<void> refresh_games_in_background(dispatch::App& app) {
  const auto period = background_refresh_period();
  for (;;) {
    co_await app.runtime().sleep(period);
    RepoState* repo = app.try_state<RepoState>();
    if (!repo) continue;
    check_pre_release_beside(app, *repo);
    co_await refresh_and_send(app, *repo, RefreshWhen::Always);
  }
}

Task<void> startup_initialize(dispatch::App& app, runtime::LoadLatch::Ticket games_loaded,
                              runtime::LoadLatch::Ticket records_read) {
  RepoState* repo = app.try_state<RepoState>();
  if (!repo) {
    KLOG_ERROR(kStartupTarget, "Failed to initialize repository: {}",
               RepositoryError::state_not_initialized().display());
    co_return;
  }
  // A move of a game folder cut off by the end of an earlier run is finished or rolled back
  // before the list looks at the folders.
  co_await settle_moves_at_start(app.runtime(), *repo);
  // Whose folder is whose, from the disk alone: work in a game's folder need not wait for the
  // index, which may be slow to answer or out of reach. Read beside the list's load rather than
  // before it, which it would hold back by a read of every game's settings file (a list stored
  // first makes the records moot: RepoState keeps the list's).
  app.runtime().spawn("read stored records", load_stored_records(app.runtime(), *repo, std::move(records_read)));
  check_pre_release_beside(app, *repo);
  std::vector<PendingBundle> pending;
  {
    auto guard = co_await repo->refresh_lock().lock();
    const std::uint64_t generation = repo->settings_generation();
    auto loaded = co_await refresh_repository_listing_first(app.runtime(), *repo);
    if (!loaded) {
      const std::string text = loaded.error().display();
      KLOG_ERROR(kStartupTarget, "Failed to fetch games: {}", text);
      // Kept before it is sent: a page that listens only later learns it from get_games.
      repo->note_load_failed(text);
      games_loaded.finish();
      app.emit_value(dispatch::events::kGamesError, text);
    } else {
      pending = std::move(loaded->pending);
      std::vector<Game>& games = loaded->games;
      if (session::ApiClient* api = app.try_state<session::ApiClient>()) {
        std::optional<std::string> candidate;
        for (const Game& game : games) {
          if (!game.auth_url) continue;
          auto base = session::api_base_from_auth_url(*game.auth_url);
          if (!base) continue;
          KLOG_INFO(kStartupTarget, "Configured API URL for game {}: {}", game.uid, *base);
          api->set_game_api_base_url(game.uid, *base);
          if (!candidate) candidate = *base;
        }
        if (!api->default_api_base_url() && candidate) {
          KLOG_INFO(kStartupTarget, "Configured default API base URL: {}", *candidate);
          api->set_default_api_base_url(*candidate);
          if (session::AuthSession* auth = app.try_state<session::AuthSession>()) {
            auto restored = co_await session::restore_stored_session(app.runtime(), *auth);
            if (!restored) {
              KLOG_WARN(kStartupTarget, "Failed to verify stored JWT: {}", restored.error().display());
            } else if (*restored) {
              KLOG_INFO(kStartupTarget, "Auth session restored");
            }
          }
        }
      }
      std::optional<std::string> first_uid;
      if (!games.empty()) first_uid = games.front().uid;
      std::lock_guard events(repo->list_events_mutex());
      std::string list_json = repo->store_refreshed_games(std::move(games), generation);
      if (first_uid) repo->select_game(std::move(first_uid));
      games_loaded.finish();
      emit_games_event(app, dispatch::events::kGamesLoaded, std::move(list_json));
      announce_new_updates(app, *repo);
    }
  }
  // The list is out; the bundles it waits for fill it in, and the background refresh begins once
  // they landed, so that it never fetches beside them what they are fetching.
  co_await fetch_bundles_and_send(app, *repo, std::move(pending));
  app.runtime().spawn("refresh games in background", refresh_games_in_background(app));
}

}  // namespace kestro::games
