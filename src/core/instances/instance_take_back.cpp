#include "core/instances/instance_take_back.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>

#include "core/accounts/accounts_state.hpp"
#include "core/instances/game_process.hpp"
#include "core/instances/game_processes.hpp"
#include "core/instances/instance_launch.hpp"
#include "core/instances/instance_monitors.hpp"
#include "core/instances/instance_store.hpp"
#include "core/log/log.hpp"
#include "core/playtime/play_session.hpp"
#include "core/runtime/runtime.hpp"

namespace kestro::instances {

namespace {

constexpr std::string_view kTakeBackTarget = "kestro_launcher_lib::services::launcher";

// Marks each account in use exactly when a registered instance still plays it (a game taken
// back may have ended meanwhile), then saves the accounts.
Task<void> settle_accounts(Runtime& rt, launch::LauncherState& state, accounts::AccountsState& accounts,
                           std::set<std::string> account_ids) {
  co_await accounts.wait_loaded();
  for (const std::string& id : account_ids) {
    const bool playing = state.read_instances([&](const auto& map) {
      for (const auto& [instance_id, instance] : map) {
        if (instance.account_id == id) return true;
      }
      return false;
    });
    (void)accounts.set_account_in_use(id, playing);
  }
  if (auto saved = co_await accounts::save_accounts(rt, accounts); !saved) {
    KLOG_WARN(kTakeBackTarget, "Failed to save accounts after taking back instances: {}", saved.error().display());
  }
}

// Whether the history holds the session of this instance already: a launcher killed after it
// saved the session but before it saved the store without the instance left both. One account
// plays one instance of a game at a time, so its start names the session.
bool already_recorded(const playtime::PlaySessionsState& sessions, const StoredInstance& entry) {
  return sessions.read([&entry](const playtime::PlayHistory& history) {
    return std::any_of(history.sessions.begin(), history.sessions.end(), [&entry](const playtime::PlaySession& s) {
      return s.game_uid == entry.game_uid && s.account_id == entry.account_id && s.started_at == entry.started_at;
    });
  });
}

// The play sessions of games that ended while no launcher ran, then the store without them: a
// launcher killed in between finds them again rather than losing them, and records none twice.
Task<void> record_ended_games(InstanceContext ctx, std::vector<StoredInstance> ended) {
  if (ctx.play_sessions) {
    co_await ctx.play_sessions->wait_loaded();
    for (const StoredInstance& entry : ended) {
      if (already_recorded(*ctx.play_sessions, entry)) {
        KLOG_INFO(kTakeBackTarget, "Instance {} of game {} ended and its play session is recorded already",
                  entry.instance_id, entry.game_uid);
        continue;
      }
      playtime::PlaySession session = playtime::new_play_session(entry.game_uid, entry.account_id, entry.started_at);
      playtime::end_play_session(session, entry.last_seen_at);
      KLOG_INFO(kTakeBackTarget,
                "Instance {} of game {} ended while the launcher was not running; recorded its play session until it "
                "was last seen ({}s)",
                entry.instance_id, entry.game_uid, session.duration_secs);
      co_await playtime::append_play_session(*ctx.play_sessions, std::move(session));
    }
    if (auto saved = co_await playtime::save_play_sessions(ctx.runtime, *ctx.play_sessions); !saved) {
      KLOG_WARN(kTakeBackTarget, "Failed to save play session: {}", saved.error().display());
    }
  }
  co_await ctx.runtime.blocking([&ctx] { ctx.processes.save_registry(); });
}

}  // namespace

void take_back_running_instances(const InstanceContext& ctx) {
  const std::vector<StoredInstance> stored = load_running_instances();
  if (stored.empty()) return;
  std::set<std::string> account_ids;
  std::vector<StoredInstance> ended;
  for (const StoredInstance& entry : stored) {
    account_ids.insert(entry.account_id);
    Expected<std::shared_ptr<GameProcess>, int> process = unexpected(EEXIST);
    if (!ctx.state.find_instance(entry.instance_id)) {
      process = GameProcess::adopt(static_cast<pid_t>(entry.pid), entry.process_start_time,
                                   "KESTRO_INSTANCE_ID=" + entry.instance_id);
    }
    if (!process) {
      KLOG_EVENT(log::Level::Info, kTakeBackTarget,
                 ({{"instance_id", entry.instance_id}, {"pid", fmt::to_string(entry.pid)}}), "stored_instance_dropped");
      // Gone (or its pid another process's by now): the game ended while no launcher watched it.
      if (process.error() == ESRCH && entry.last_seen_at != 0) ended.push_back(entry);
      continue;
    }
    ctx.processes.add(entry.instance_id, *process);
    launch::RunningInstance instance;
    instance.instance_id = entry.instance_id;
    instance.game_uid = entry.game_uid;
    instance.account_id = entry.account_id;
    instance.pid = entry.pid;
    instance.thrift_port = entry.thrift_port;
    instance.started_at = entry.started_at;
    // Its RPC connection, if it had one, went with the earlier run.
    instance.connection_status = launch::ConnectionStatus::Disconnected;
    ctx.state.insert_instance(instance);
    start_exit_monitor(ctx, std::move(*process),
                       ExitWatch{entry.instance_id, entry.game_uid, entry.account_id, entry.started_at});
    KLOG_INFO(kTakeBackTarget, "Took back instance {} of game {} (PID {})", entry.instance_id, entry.game_uid,
              entry.pid);
  }
  if (ended.empty()) {
    ctx.processes.save_registry();
  } else {
    // Rare, and short: the start waits for it, so that nothing the player does first can miss it.
    ctx.runtime.block_on(record_ended_games(ctx, std::move(ended)));
  }
  if (ctx.accounts) {
    ctx.runtime.spawn("settle accounts of taken-back instances",
                      settle_accounts(ctx.runtime, ctx.state, *ctx.accounts, std::move(account_ids)));
  }
}

Task<void> keep_running_instances_seen(InstanceContext ctx) {
  for (;;) {
    co_await ctx.runtime.sleep(kInstanceHeartbeat);
    if (ctx.state.instances().empty()) continue;
    co_await ctx.runtime.blocking([&ctx] { ctx.processes.save_registry(); });
  }
}

}  // namespace kestro::instances
