/*
 * Starts one game for a list of accounts through a bounded number of coroutine lanes that draw
 * indexes from a shared counter. batch_launch_game first settles what concerns the whole batch:
 * the game, its use claim, the game-level checks, and which accounts take part. The lanes then
 * turn each listed account into one result and one progress event. Releasing failed accounts,
 * saving last-use times and counting usage wait until the lanes have ended. The lanes borrow a
 * BatchRun in batch_launch_game's frame, so that frame must outlast them.
 */
#include "core/launch/commands/batch_launch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/accounts/accounts_state.hpp"
#include "core/catalog/game.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/dispatch/events.hpp"
#include "core/json/json.hpp"
#include "core/launch/commands/launch_game.hpp"
#include "core/launch/launch_checks.hpp"
#include "core/log/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/auth_session.hpp"
#include "core/telemetry/telemetry_store.hpp"

namespace kestro::launch {

namespace {

constexpr std::uint64_t kMaxInFlight = 50;
constexpr std::uint64_t kMinStaggerMs = 500;
constexpr std::uint64_t kMaxStaggerMs = 10000;
// Fills the account id parameter of the game-level check, which runs once for the batch before any
// account has been picked.
constexpr std::string_view kPreflightAccount = "batch-preflight";

// One batch's transient state, shared by its lanes. A lane takes the next account in list order
// when its previous launch has finished, so at most `lanes` launches are unfinished at any time
// and no task or thread is started per account.
struct BatchRun {
  BatchRun(LaunchServices& s, const catalog::Game& g, const std::vector<accounts::Account>& a)
      : services(s), game(g), accounts(a) {}

  // The three references are borrowed. The game and the list belong to batch_launch_game, and
  // launch_one keeps a reference to a list element across its suspensions, so the list must not
  // change while lanes run.
  LaunchServices& services;
  const catalog::Game& game;
  const std::vector<accounts::Account>& accounts;
  // Fetched once before the lanes start and only read by them, so it needs no lock.
  std::optional<std::string> launcher_jwt;
  std::chrono::milliseconds stagger{0};
  std::atomic<std::size_t> next{0};
  // Held while a finished launch is counted and its event sent, so events carry strictly
  // increasing counts.
  std::mutex progress_mu;
  BatchLaunchProgress progress;
  // Appended under progress_mu while lanes run; read without it once they have ended.
  std::vector<BatchAccountResult> results;
};

BatchAccountResult failed_result(const std::string& account_id, std::string error) {
  return BatchAccountResult{account_id, false, std::nullopt, std::move(error)};
}

// Ordinary failures come back as a failed result, not as an error, so the lane goes on to its next
// account. Only an exception ends a lane early.
Task<BatchAccountResult> launch_one(BatchRun& run, std::size_t index) {
  const accounts::Account& account = run.accounts[index];
  // The wait belongs to the lane and starts after the index is taken. With 3 lanes and 1000 ms,
  // index 0 launches at once while indexes 1 and 2 each wait their own 1000 ms.
  if (index > 0 && run.stagger.count() > 0) co_await run.services.runtime.sleep(run.stagger);
  // Asked after the wait, to notice an instance registered in the meantime. The registry is the
  // source here because the batch has itself set the in-use mark on its accounts, so the mark
  // would tell nothing.
  if (run.services.instances.is_account_running(account.id)) {
    co_return failed_result(account.id, fmt::format("Account {} is already in use", account.username));
  }
  auto launched =
      co_await run.services.instances.launch_instance(run.launcher_jwt, run.game, account, kHandshakeTimeoutSecs);
  if (!launched) co_return failed_result(account.id, launch::diagnostic_form(launched.error()));
  co_await record_game_launched(run.services, run.game, account);
  co_return BatchAccountResult{account.id, true, std::move(*launched), std::nullopt};
}

// The caller awaits the launch before calling this, so the lock is never held across a suspension.
// After each call succeeded + failed equals completed.
void count_finished(BatchRun& run, BatchAccountResult result) {
  std::lock_guard lock(run.progress_mu);
  ++run.progress.completed;
  ++(result.success ? run.progress.succeeded : run.progress.failed);
  // Copied, because the same result is moved into the result list below; the next finished launch
  // overwrites this copy.
  run.progress.result = result;
  if (run.services.emit) run.services.emit(dispatch::events::kBatchLaunchProgress, json::to_compact(run.progress));
  run.results.push_back(std::move(result));
}

Task<void> run_lane(BatchRun& run) {
  for (;;) {
    // Each index goes to exactly one lane, and the counter runs past the end by one per lane: with
    // 3 accounts and 2 lanes, indexes 0 to 2 are launched while 3 and 4 end the lanes.
    const std::size_t index = run.next.fetch_add(1);
    if (index >= run.accounts.size()) co_return;
    count_finished(run, co_await launch_one(run, index));
  }
}

// Runs the lanes side by side and returns when the last one has ended, even if another threw
// earlier.
Task<void> run_lanes(BatchRun& run, std::size_t lanes) {
  const auto executor = co_await asio::this_coro::executor;
  using Lane = decltype(asio::co_spawn(executor, run_lane(run), asio::deferred));
  std::vector<Lane> ops;
  ops.reserve(lanes);
  // Deferred operations do not start here; the parallel group below launches them together when it
  // is awaited.
  for (std::size_t i = 0; i < lanes; ++i) ops.push_back(asio::co_spawn(executor, run_lane(run), asio::deferred));
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // The errors are in lane order, so the first lane that threw decides which exception goes on. No
  // lane can still be using run while it unwinds, since all have ended.
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// The requested accounts that can be launched, in request order: stored for this game, not in
// use, and each id once.
std::vector<accounts::Account> launch_list(const LaunchServices& services, const catalog::Game& game,
                                           const std::vector<std::string>& account_ids) {
  // A private copy, so the iterators found below stay valid whatever happens to the store.
  const std::vector<accounts::Account> stored = services.accounts.clone_account_list();
  std::vector<accounts::Account> list;
  std::unordered_set<std::string> listed;
  for (const std::string& id : account_ids) {
    // Both id and game must match, so an account stored for another game counts as not found.
    const auto it = std::find_if(stored.begin(), stored.end(),
                                 [&](const accounts::Account& a) { return a.id == id && a.game_uid == game.uid; });
    if (it == stored.end()) {
      KLOG_WARN(kBatchLaunchTarget, "Account {} not found for game {}, skipping in batch", id, game.uid);
    } else if (listed.contains(id)) {
      KLOG_WARN(kBatchLaunchTarget, "Account {} is listed more than once, skipping the repeat in batch", id);
    } else if (it->is_in_use) {
      KLOG_WARN(kBatchLaunchTarget, "Account {} is already in use, skipping in batch", id);
    } else {
      // Only accepted ids are remembered. A request of a, a, b with b in use gives just a: the
      // second a is a repeat, and b is dropped for its mark.
      listed.insert(id);
      list.push_back(*it);
    }
  }
  return list;
}

// Touches all successful accounts in memory first and then saves once, instead of once per
// account. A failed save is logged and does not change the batch's result.
Task<void> record_last_use(LaunchServices& services, const std::vector<BatchAccountResult>& results) {
  bool touched_any = false;
  for (const BatchAccountResult& r : results) {
    if (r.success && r.instance) {
      touched_any |= services.accounts.touch_account_last_used(r.account_id, r.instance->started_at).has_value();
    }
  }
  if (!touched_any) co_return;
  if (auto saved = co_await accounts::save_accounts(services.runtime, services.accounts); !saved) {
    KLOG_WARN(kBatchLaunchTarget, "Failed to persist account last used timestamps: {}", saved.error().display());
  }
}

}  // namespace

// A missing config gives the defaults, one launch at a time with 1000 ms. A max_concurrent of 0
// becomes 1 and 80 becomes 50. A delay of 0 becomes 500 for three accounts but stays 0 for a
// single one, and 60000 becomes 10000.
BatchLimits effective_batch_limits(const std::optional<BatchLaunchConfig>& config, std::size_t accounts) {
  const BatchLaunchConfig c = config.value_or(BatchLaunchConfig{});
  BatchLimits limits{std::clamp<std::uint64_t>(c.max_concurrent, 1, kMaxInFlight), c.stagger_delay_ms};
  if (accounts >= 2 && limits.stagger_delay_ms <= kMinStaggerMs) limits.stagger_delay_ms = kMinStaggerMs;
  limits.stagger_delay_ms = std::min(limits.stagger_delay_ms, kMaxStaggerMs);
  return limits;
}

Task<Expected<BatchLaunchResult, dispatch::Rejection>> batch_launch_game(LaunchServices& services, std::string game_uid,
                                                                         std::vector<std::string> account_ids,
                                                                         std::optional<BatchLaunchConfig> config) {
  KLOG_INFO(kBatchLaunchTarget, "Batch launching game {} with {} accounts", game_uid, account_ids.size());
  if (account_ids.empty()) co_return dispatch::reject<dispatch::codes::kNoAccountsProvided>();
  // The lookup below reads the loaded list, so a call during start-up has to wait or it could miss
  // the game.
  co_await services.repo.wait_loaded();
  const std::optional<catalog::Game> game = find_launch_game(services, game_uid);
  if (!game) co_return dispatch::reject<dispatch::codes::kGameNotFound>(game_uid);
  // Held for the whole batch, as a single launch holds it.
  const auto in_play = share_for_launch(services, game->uid);
  if (auto checked = launch::check_launch_preconditions(*game, kPreflightAccount, held_by_other_work(in_play));
      !checked) {
    // The text names the check as the logs do; the code and variant are those of the launch issue
    // a single launch would answer, which the page words.
    LaunchIssue issue = launch::launch_error_details(checked.error());
    co_return unexpected(dispatch::Rejection{
        std::move(issue.code), fmt::format("Preflight failed: {}", launch::check_error_debug_form(checked.error())),
        std::move(issue.params)});
  }

  // Must come before launch_list, which drops accounts by the marks this call brings up to date.
  co_await refresh_accounts_in_use(services);
  const std::vector<accounts::Account> accounts = launch_list(services, *game, account_ids);
  if (accounts.empty()) co_return dispatch::reject<dispatch::codes::kNoLaunchableAccount>();
  // Marks the whole list before the first launch, including accounts that will wait for a lane.
  // The marks of failed ones are cleared after the lanes end.
  for (const accounts::Account& a : accounts) (void)services.accounts.set_account_in_use(a.id, true);

  BatchRun run(services, *game, accounts);
  // Without an auth session the token stays empty and the launches go ahead without it.
  if (services.auth) run.launcher_jwt = co_await services.auth->launcher_jwt();
  const BatchLimits limits = effective_batch_limits(config, accounts.size());
  run.stagger = std::chrono::milliseconds(limits.stagger_delay_ms);
  run.progress.game_uid = game->uid;
  run.progress.total = accounts.size();
  // Announces the total before any launch finishes. No lane runs yet, so progress_mu is not
  // needed.
  if (services.emit) services.emit(dispatch::events::kBatchLaunchProgress, json::to_compact(run.progress));

  // More lanes than accounts would have nothing to do: a limit of 50 with 3 accounts gives 3
  // lanes. The list is not empty and the limit is at least 1, so there is at least one lane.
  co_await run_lanes(run, std::min<std::size_t>(limits.max_concurrent, accounts.size()));

  // The total counts the accounts that passed launch_list, not those requested, so skipped ids
  // appear neither as failures nor in the results.
  BatchLaunchResult result{game->uid, accounts.size(), run.progress.succeeded, run.progress.failed,
                           std::move(run.results)};
  for (const BatchAccountResult& r : result.results) {
    if (!r.success) release_after_failure(services, r.account_id);
  }
  co_await record_last_use(services, result.results);
  KLOG_INFO(kBatchLaunchTarget, "Batch launch completed: {}/{} succeeded", result.succeeded, result.total);
  if (result.succeeded > 0) {
    // One metric call covers all successes. The count is captured by value and the telemetry by
    // reference, which holds because the blocking call is awaited.
    auto count_launches = [&telemetry = services.telemetry, n = result.succeeded] {
      telemetry::record_usage_metric(telemetry, telemetry::UsageCounter::GameLaunch, n);
    };
    co_await services.runtime.blocking(std::move(count_launches));
  }
  co_return result;
}

}  // namespace kestro::launch
