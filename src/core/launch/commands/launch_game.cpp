/*
 * Starts one game for one account and supplies the steps that the batch launch shares. launch_game
 * claims the game, brings the in-use marks up to date, picks and checks the account, marks it, and
 * only then starts the instance. A refusal before the mark leaves nothing to release, while a
 * failed start clears the mark again. Once the game runs, an error reported by the settings or the
 * account store is logged or replaced by a default, and the launch still counts as a success.
 */
#include "core/launch/commands/launch_game.hpp"

#include <chrono>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/accounts/accounts_state.hpp"
#include "core/activity/activity_store.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/gamefiles/download_manager.hpp"
#include "core/instances/running_instances.hpp"
#include "core/launch/launch_checks.hpp"
#include "core/log/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/auth_session.hpp"
#include "core/settings/settings_store.hpp"
#include "core/telemetry/telemetry_store.hpp"
#include "core/util/debug_text.hpp"

namespace kestro::launch {

namespace {

constexpr std::chrono::milliseconds kCloseDelay{500};

std::string requested_debug_form(const std::optional<std::string>& id) {
  return id ? fmt::format("Some({})", util::debug_quoted(*id)) : std::string("None");
}

// Runs after launch_game may have returned, so it owns its copy of the exit callback instead of
// referring to the services. The runtime is still held by reference and must outlive the wait.
Task<void> close_after_launch(Runtime& rt, std::function<void()> request_exit) {
  co_await rt.sleep(kCloseDelay);
  KLOG_INFO(kLaunchCommandTarget, "Closing launcher after game launch (close_on_launch enabled)");
  if (request_exit) request_exit();
}

}  // namespace

std::optional<catalog::Game> find_launch_game(const LaunchServices& services, std::string_view game_uid) {
  // The lookup gives a copy, and the download state is applied to that copy only.
  std::optional<catalog::Game> game = catalog::find_game(services.repo, game_uid);
  if (game && services.downloads) launch::apply_download_state(*game, *services.downloads);
  return game;
}

Expected<catalog::GameUseChecks::Claim, catalog::GameUse> share_for_launch(LaunchServices& services,
                                                                           std::string_view game_uid) {
  return services.repo.use_checks().share(game_uid, catalog::GameUse::Running);
}

std::optional<catalog::GameUse> held_by_other_work(
    const Expected<catalog::GameUseChecks::Claim, catalog::GameUse>& in_play) {
  // A held claim means nothing stands in the way. Otherwise the error is the use that blocked it,
  // which callers pass to the precondition check.
  if (in_play) return std::nullopt;
  return in_play.error();
}

Task<void> refresh_accounts_in_use(LaunchServices& services) {
  co_await services.accounts.wait_loaded();
  // Pruning comes before the registry is read; otherwise the account of an ended game would be
  // collected as in use.
  services.instances.prune_stale_instances();
  // Under the registry's lock, as the end of a game frees its account (release_account).
  services.launcher.read_instances([&](const auto& instances) {
    // A set, so an account with several registered instances is listed once.
    std::unordered_set<std::string> ids;
    for (const auto& [id, instance] : instances) ids.insert(instance.account_id);
    services.accounts.mark_accounts_in_use(ids);
  });
}

void release_after_failure(LaunchServices& services, const std::string& account_id) {
  instances::release_account(services.launcher, &services.accounts, account_id);
}

std::string account_display_name(const accounts::Account& account) {
  // An empty nickname counts as none, so the name shown falls back to the user name.
  if (account.nickname && !account.nickname->empty()) return *account.nickname;
  return account.username;
}

Task<void> record_game_launched(LaunchServices& services, const catalog::Game& game, const accounts::Account& account) {
  co_await activity::record_activity_event(
      services.runtime, services.activity,
      activity::new_game_launched_event(game.uid, game.name, account.id, account_display_name(account)));
}

Task<Expected<LaunchGameResult, std::string>> launch_game(LaunchServices& services, std::string game_uid,
                                                          std::optional<std::string> account_id) {
  KLOG_INFO(kLaunchCommandTarget, "Launching game {} with account {}", game_uid, requested_debug_form(account_id));
  Runtime& rt = services.runtime;
  co_await services.repo.wait_loaded();
  const std::optional<catalog::Game> game = find_launch_game(services, game_uid);
  if (!game) co_return unexpected(fmt::format("Game not found: {}", game_uid));
  // Held until the game runs or failed to start: no move, uninstall or repair of it starts
  // meanwhile, and one under way refuses the launch.
  const auto in_play = share_for_launch(services, game->uid);

  // Has to precede the choice of an account, which works on a copy of the list with these marks.
  co_await refresh_accounts_in_use(services);

  std::optional<std::string_view> requested;
  // A view into the coroutine's own parameter, so account_id must not be moved from before the
  // choice is made.
  if (account_id) requested = *account_id;
  auto chosen = launch::choose_launch_account(services.accounts.clone_account_list(), game->uid, requested);
  if (!chosen) co_return unexpected(launch::issue_text(launch::account_choice_issue(chosen.error())));
  // An own copy, so later changes to the account store do not affect this launch.
  const accounts::Account account = std::move(*chosen);

  // A refused claim does not end the launch where it was requested; it is turned into a refusal
  // here, with the other preconditions.
  if (auto checked = launch::check_launch_preconditions(*game, account.id, held_by_other_work(in_play)); !checked) {
    co_return unexpected(launch::issue_text(launch::launch_error_details(checked.error())));
  }
  if (services.instances.is_account_running(account.id)) {
    co_return unexpected(launch::issue_text(launch::account_running_issue(account.username)));
  }
  // The last step that can refuse without cleaning up. Unlike the batch, a single launch stops
  // when the mark cannot be set.
  if (auto marked = services.accounts.set_account_in_use(account.id, true); !marked) {
    co_return unexpected(fmt::format("Failed to mark account in use: {}", marked.error()));
  }

  std::optional<std::string> jwt;
  if (services.auth) jwt = co_await services.auth->launcher_jwt();
  auto launched = co_await services.instances.launch_instance(std::move(jwt), *game, account, kHandshakeTimeoutSecs);
  if (!launched) {
    // Without this the account would stay marked as in use although no game was started for it.
    release_after_failure(services, account.id);
    co_return unexpected(launch::issue_text(launch::launch_error_issue(launched.error())));
  }
  launch::RunningInstance instance = std::move(*launched);

  // The game is running from here on, so no step below returns an error to the caller.
  co_await record_game_launched(services, *game, account);

  auto settings = co_await settings::load_settings(rt);
  // Unreadable settings fall back to the default for this flag.
  const bool close_on_launch = settings ? settings->close_on_launch : settings::settings_default().close_on_launch;

  auto count_launch = [&telemetry = services.telemetry] {
    telemetry::record_usage_metric(telemetry, telemetry::UsageCounter::GameLaunch);
  };
  // Awaited, which keeps the captured telemetry reference valid while the metric is written.
  co_await rt.blocking(std::move(count_launch));

  // The account store is saved only if the time was set; when that fails there is nothing new to
  // write, and the failure is logged.
  if (auto touched = services.accounts.touch_account_last_used(account.id, instance.started_at); !touched) {
    KLOG_WARN(kLaunchCommandTarget, "Failed to update last used timestamp for account {}: {}", account.id,
              touched.error());
  } else if (auto saved = co_await accounts::save_accounts(rt, services.accounts); !saved) {
    KLOG_WARN(kLaunchCommandTarget, "Failed to persist account last used timestamps: {}", saved.error().display());
  }

  // Spawned, not awaited, so the result goes back without the 500 ms wait. The same flag is in the
  // result, which tells the caller that the launcher is about to close.
  if (close_on_launch) rt.spawn("close_after_launch", close_after_launch(rt, services.request_exit));
  co_return LaunchGameResult{std::move(instance), close_on_launch};
}

}  // namespace kestro::launch
