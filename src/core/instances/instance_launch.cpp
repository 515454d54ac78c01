#include "core/instances/instance_launch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/accounts/account.hpp"
#include "core/accounts/accounts_state.hpp"
#include "core/catalog/game.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/dispatch/app.hpp"
#include "core/instances/air_descriptor.hpp"
#include "core/instances/game_process.hpp"
#include "core/instances/game_processes.hpp"
#include "core/instances/instance_monitors.hpp"
#include "core/instances/running_instances.hpp"
#include "core/launch/launch_plan.hpp"
#include "core/log/log.hpp"
#include "core/playtime/play_session.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/io_error.hpp"
#include "core/util/time.hpp"

namespace kestro::instances {

namespace {

constexpr std::string_view kInstanceLaunchTarget = "kestro_launcher_lib::services::launcher";

using launch::LaunchError;

std::string bool_text(bool b) { return b ? "true" : "false"; }

void log_plan(const catalog::Game& game, const launch::LaunchPlan& plan, launch::RpcKind kind, std::uint16_t port,
              const std::string& session_id, std::uint32_t instance_number, const std::string& account_id) {
  std::vector<std::string> env_keys;
  for (const auto& [name, value] : plan.environment) env_keys.push_back(name);
  std::sort(env_keys.begin(), env_keys.end());
  KLOG_EVENT(log::Level::Info, kInstanceLaunchTarget,
             ({{"game_uid", game.uid},
               {"game_id", fmt::to_string(game.game_id)},
               {"instance_id", plan.instance_id},
               {"rpc_kind", std::string(launch::kind_name(kind))},
               {"rpc_port", fmt::to_string(port)},
               {"rpc_session_prefix", std::string(launch::session_prefix(session_id))},
               {"dode_instance_id", fmt::to_string(instance_number)},
               {"has_auth_url", bool_text(launch::has_text(game.auth_url))},
               {"has_config_url", bool_text(launch::has_text(game.config_url))},
               {"uses_cli_args", bool_text(!plan.arguments.empty())},
               {"arg_count", fmt::to_string(plan.arguments.size())},
               {"args", fmt::format("{}", launch::logged_arguments(plan.arguments))},
               {"env_keys", fmt::format("{}", env_keys)},
               {"exe_path", plan.executable_path},
               {"cwd", plan.working_directory},
               {"account_id", account_id}}),
             "launch_plan_built");
}

// The descriptor rewrite, the folder check and the process start, as one step per game: two
// launches of one game never interleave between a rewrite and its start.
Expected<std::shared_ptr<GameProcess>, LaunchError> start_game_process(GameProcesses& processes,
                                                                       catalog::RepoState* repo,
                                                                       const std::string& game_uid,
                                                                       const launch::LaunchPlan& plan,
                                                                       std::uint32_t instance_number) {
  const auto lock_of_game = processes.game_start_lock(game_uid);
  std::lock_guard lock(*lock_of_game);
  prepare_descriptor(repo, game_uid, plan.working_directory, instance_number);

  std::error_code ec;
  if (!std::filesystem::is_directory(plan.working_directory, ec)) {
    return unexpected(LaunchError(launch::InvalidWorkingDirectory{
        fmt::format("Working directory does not exist or is not a directory: {}", plan.working_directory)}));
  }
  // The start changes to the working folder before it runs the program: a relative program path
  // would be looked up from there.
  std::string program = plan.executable_path;
  if (const auto absolute = std::filesystem::absolute(program, ec); !ec) program = absolute.string();
  SpawnRequest request{
      std::move(program), plan.arguments, plan.working_directory, launch::process_environment(plan), {}};
  // The instance id the game is handed in its environment names its tree.
  const std::string mark = "KESTRO_INSTANCE_ID=" + plan.instance_id;
  if (std::find(request.environment.begin(), request.environment.end(), mark) != request.environment.end()) {
    request.tree_mark = mark;
  }
  // Ended once the process is known to the RPC peer check, or the start failed.
  struct StartUnderWay {
    GameProcesses& processes;
    const std::string& instance_id;
    ~StartUnderWay() { processes.end_start(instance_id); }
  };
  processes.begin_start(plan.instance_id);
  const StartUnderWay under_way{processes, plan.instance_id};
  auto started = GameProcess::spawn(request);
  if (!started) {
    return unexpected(LaunchError(launch::SpawnFailed{
        fmt::format("Failed to spawn process '{}': {}", plan.executable_path, util::os_error_text(started.error()))}));
  }
  // Known to the RPC peer check from here on: the game may connect at once.
  processes.add(plan.instance_id, *started);
  return std::move(*started);
}

}  // namespace

std::optional<InstanceContext> instance_context(dispatch::App& app) {
  auto* state = app.try_state<launch::LauncherState>();
  auto* processes = app.try_state<GameProcesses>();
  if (!state || !processes) return std::nullopt;
  return InstanceContext{app.runtime(),
                         *state,
                         *processes,
                         &app,
                         app.try_state<playtime::PlaySessionsState>(),
                         app.try_state<accounts::AccountsState>()};
}

Task<Expected<launch::RunningInstance, LaunchError>> launch_game_instance(
    InstanceContext ctx, std::optional<std::string> launcher_session_token, catalog::Game game,
    accounts::Account account, std::uint64_t handshake_timeout_secs) {
  // Claimed before the registry is asked, and held until the instance is in it: two launches of
  // one account at once would both find it free.
  const auto in_use = [&account] {
    return unexpected(LaunchError(launch::SpawnFailed{fmt::format("Account {} is already in use", account.id)}));
  };
  if (!ctx.processes.claim_account_launch(account.id)) co_return in_use();
  struct LaunchClaim {
    GameProcesses& processes;
    std::string account_id;
    ~LaunchClaim() { processes.release_account_launch(account_id); }
  } claim{ctx.processes, account.id};
  if (is_account_running(ctx.state, ctx.processes, account.id)) co_return in_use();
  const launch::RpcKind kind = launch::rpc_kind_for_game(game.game_id);
  const std::string instance_id = launch::new_instance_id();

  // Binding is quick; the listener's own errors are logged where they happen.
  auto port = ctx.processes.listener_port(kind);
  if (!port) co_return unexpected(LaunchError(launch::RpcStartFailed{{kind, 0, std::move(port.error())}}));

  const std::string session_id = launch::new_rpc_session_id();
  const std::uint32_t instance_number = launch::next_instance_number();

  // From the plan to the started process in one job on the blocking pool: the plan reads (and
  // may write) the flash identity file, the start writes the descriptor and waits for the exec,
  // and every move between the pools is a thread hand-over that a busy machine makes slow.
  const bool has_session = game.auth_url.has_value();
  catalog::RepoState* const repo = ctx.app ? ctx.app->try_state<catalog::RepoState>() : nullptr;
  auto plan_and_start = [&]() -> Expected<std::shared_ptr<GameProcess>, LaunchError> {
    auto plan = launch::build_launch_command(game, account, *port, session_id, instance_number, instance_id);
    if (!plan) return unexpected(std::move(plan.error()));
    log_plan(game, *plan, kind, *port, session_id, instance_number, account.id);
    if (has_session) {
      ctx.state.register_rpc_session(
          session_id, launch::make_rpc_session(game, account, launcher_session_token, instance_id, instance_number),
          kind, *port, launch::has_text(game.config_url));
    }
    auto started = start_game_process(ctx.processes, repo, game.uid, *plan, instance_number);
    if (!started && has_session) ctx.state.remove_rpc_session(instance_id);
    return started;
  };
  auto process = co_await ctx.runtime.blocking(std::move(plan_and_start));
  if (!process) co_return unexpected(std::move(process.error()));

  launch::RunningInstance instance;
  instance.instance_id = instance_id;
  instance.game_uid = game.uid;
  instance.account_id = account.id;
  instance.pid = static_cast<std::uint32_t>((*process)->pid());
  instance.thrift_port = *port;
  instance.started_at = util::unix_now_secs_u64();
  instance.connection_status = launch::ConnectionStatus::Connecting;
  ctx.state.insert_instance(instance);
  // Marked again now that the instance is registered: the end of an older game of the account
  // may have freed it since the launch marked it (see release_account).
  if (ctx.accounts) (void)ctx.accounts->set_account_in_use(account.id, true);
  // Kept in the store too: should the launcher end before the game, its next start takes it back.
  ctx.processes.save_registry();

  if (has_session) {
    if (handshake_timeout_secs == 0) {
      KLOG_DEBUG(kInstanceLaunchTarget, "RPC timeout disabled for instance {} (timeout_secs=0)", instance_id);
    } else {
      ctx.state.insert_timeout_monitor(instance_id, start_handshake_monitor(ctx, instance_id, handshake_timeout_secs));
      KLOG_INFO(kInstanceLaunchTarget, "Started RPC timeout monitor for instance {} ({}s)", instance_id,
                handshake_timeout_secs);
    }
  }
  start_exit_monitor(ctx, std::move(*process), ExitWatch{instance_id, game.uid, account.id, instance.started_at});
  KLOG_INFO(kInstanceLaunchTarget, "Launched game {} with PID {} on RPC port {} (RPC timeout: {}s)", game.uid,
            instance.pid, *port, handshake_timeout_secs);
  co_return instance;
}

}  // namespace kestro::instances
