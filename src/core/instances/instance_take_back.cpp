#include "core/instances/instance_take_back.hpp"

#include <fmt/format.h>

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

}  // namespace

void take_back_running_instances(const InstanceContext& ctx) {
  const std::vector<StoredInstance> stored = load_running_instances();
  if (stored.empty()) return;
  std::set<std::string> account_ids;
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
  ctx.processes.save_registry();
  if (ctx.accounts) {
    ctx.runtime.spawn("settle accounts of taken-back instances",
                      settle_accounts(ctx.runtime, ctx.state, *ctx.accounts, std::move(account_ids)));
  }
}

}  // namespace kestro::instances
