/*
 * Ties the play commands to the running application. Both launch commands collect the managed
 * states, put a gateway over the instance registry, build LaunchServices from the two and pass it
 * to the launch code. The preflight command works on the catalog alone and answers without
 * starting or claiming anything. States, gateway and services are locals of the command's
 * coroutine and must live until the launch it awaits has ended.
 */
#include "core/launch/commands/launch_commands.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/accounts/accounts_state.hpp"
#include "core/activity/activity_store.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/dispatch/app.hpp"
#include "core/dispatch/events.hpp"
#include "core/gamefiles/download_manager.hpp"
#include "core/instances/instance_launch.hpp"
#include "core/instances/running_instances.hpp"
#include "core/launch/commands/batch_launch.hpp"
#include "core/launch/commands/launch_game.hpp"
#include "core/launch/launch_checks.hpp"
#include "core/log/log.hpp"
#include "core/session/auth_session.hpp"
#include "core/telemetry/telemetry_store.hpp"

namespace kestro::launch {

namespace {

// The launch's instance side over the application's running-instance registry and processes.
class LiveInstances final : public InstanceGateway {
 public:
  explicit LiveInstances(instances::InstanceContext context) : context_(context) {}

  void prune_stale_instances() override { instances::prune_stale_instances(context_.state, context_.processes); }

  bool is_account_running(std::string_view account_id) override {
    return instances::is_account_running(context_.state, context_.processes, account_id);
  }

  // Not a coroutine itself: it hands back the inner task, moving the by-value arguments on into
  // the call.
  Task<Expected<launch::RunningInstance, launch::LaunchError>> launch_instance(
      std::optional<std::string> launcher_jwt, catalog::Game game, accounts::Account account,
      std::uint64_t handshake_timeout_secs) override {
    return instances::launch_game_instance(context_, std::move(launcher_jwt), std::move(game), std::move(account),
                                           handshake_timeout_secs);
  }

 private:
  instances::InstanceContext context_;
};

// The states a launch needs, found in the application; none when one is not managed (only in a
// launcher set up in part).
struct LaunchStates {
  // Also supplies the launcher state that live_services passes on as the running-instance
  // registry.
  instances::InstanceContext instances;
  catalog::RepoState& repo;
  accounts::AccountsState& accounts;
  activity::ActivityEventsState& activity;
  const telemetry::TelemetryState& telemetry;
};

// All or nothing: LaunchStates holds references, so every lookup is tested before any is
// dereferenced. The auth session and the download manager are not among them, because a launch can
// do without either.
std::optional<LaunchStates> launch_states(dispatch::App& app) {
  const auto context = instances::instance_context(app);
  auto* repo = app.try_state<catalog::RepoState>();
  auto* accounts = app.try_state<accounts::AccountsState>();
  auto* activity = app.try_state<activity::ActivityEventsState>();
  const auto* telemetry = app.try_state<telemetry::TelemetryState>();
  if (!context || !repo || !accounts || !activity || !telemetry) return std::nullopt;
  return LaunchStates{*context, *repo, *accounts, *activity, *telemetry};
}

// The launch's services over the states and the gateway, which must outlive them.
LaunchServices live_services(dispatch::App& app, const LaunchStates& states, InstanceGateway& gateway) {
  // The auth session and the download manager may be null here, which LaunchServices allows. The
  // two callbacks capture only the application, so a copy of request_exit stays usable after these
  // services are gone, as the delayed close needs.
  return LaunchServices{
      .runtime = app.runtime(),
      .repo = states.repo,
      .accounts = states.accounts,
      .launcher = states.instances.state,
      .activity = states.activity,
      .telemetry = states.telemetry,
      .instances = gateway,
      .auth = app.try_state<session::AuthSession>(),
      .downloads = app.try_state<gamefiles::DownloadManager>(),
      .emit = [&app](dispatch::Event event, std::string payload) { app.emit(event, std::move(payload)); },
      .request_exit = [&app] { app.shell().exit(0); },
  };
}

constexpr std::string_view kNotReady = "The launcher is not ready to start games";

Task<Expected<LaunchGameResult, std::string>> launch_game_command(std::string game_uid,
                                                                  std::optional<std::string> account_id,
                                                                  dispatch::App& app) {
  const auto states = launch_states(app);
  // Answered before any launch step runs, so there is no mark or claim to undo.
  if (!states) co_return unexpected(std::string(kNotReady));
  LiveInstances gateway(states->instances);
  LaunchServices services = live_services(app, *states, gateway);
  // Awaited here instead of returning the inner task, since launch_game refers to services and,
  // through it, to the gateway, both in this frame.
  co_return co_await launch_game(services, std::move(game_uid), std::move(account_id));
}

Task<Expected<BatchLaunchResult, dispatch::Rejection>> batch_launch_game_command(
    std::string game_uid, std::vector<std::string> account_ids, std::optional<BatchLaunchConfig> config,
    dispatch::App& app) {
  const auto states = launch_states(app);
  // The same sentence as for a single launch, but carried in a rejection with a code, the error
  // form of the batch command.
  if (!states) co_return dispatch::reject(dispatch::codes::kLaunchFailed, std::string(kNotReady));
  LiveInstances gateway(states->instances);
  LaunchServices services = live_services(app, *states, gateway);
  co_return co_await batch_launch_game(services, std::move(game_uid), std::move(account_ids), config);
}

// Reports on the game as it stands and takes no claim on it. Its answer can be out of date by the
// time of a launch, so launch_game and batch_launch_game run their own checks.
Task<Expected<launch::PreflightResult, std::string>> preflight_check(std::string game_uid,
                                                                     std::optional<bool> check_files,
                                                                     catalog::RepoState& repo, dispatch::App& app) {
  KLOG_INFO(kLaunchCommandTarget, "Running preflight check for game {}", game_uid);
  std::optional<catalog::Game> game = co_await catalog::find_loaded_game(repo, game_uid);
  if (!game) co_return unexpected(fmt::format("Game not found: {}", game_uid));
  // Changes only the local copy of the game, so the catalog does not see the download state.
  if (const auto* downloads = app.try_state<gamefiles::DownloadManager>())
    launch::apply_download_state(*game, *downloads);
  // A move, an uninstall or a repair under way fails the check as it would refuse the launch.
  const std::optional<catalog::GameUse> held = repo.use_checks().current_use(game->uid, catalog::GameUse::Running);
  // The game is moved into the closure, so its uid has to be used for the current_use query before
  // this point. An omitted checkFiles means the files are not checked.
  auto check = [g = std::move(*game), files = check_files.value_or(false), held] {
    return launch::preflight(g, files, held);
  };
  // Handed to the runtime's blocking side to keep the check off the coroutine's own executor. The
  // closure owns all it needs.
  co_return co_await app.runtime().blocking(std::move(check));
}

}  // namespace

// The descriptors follow the order of each handler's parameters, and their names are the keys the
// caller sends. The RepoState parameter is filled from the managed state, and the trailing App
// parameter has no descriptor. A changed handler signature needs the same change here.
void register_play_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  table.add(dispatch::task_command("preflight_check", &preflight_check, arg("gameUid"), arg("checkFiles"),
                                   dispatch::state("repoState")));
  table.add(dispatch::task_command("launch_game", &launch_game_command, arg("gameUid"), arg("accountId")));
  table.add(dispatch::task_command("batch_launch_game", &batch_launch_game_command, arg("gameUid"), arg("accountIds"),
                                   arg("config")));
}

}  // namespace kestro::launch
