/*
 * Holds the running games by instance id and links the launch state to the games' RPC server. The
 * server reads sessions and shared listeners through LauncherRpcState, and gets the known
 * processes from GameProcesses itself. A launch calls begin_start, spawns the game, adds its
 * process and then calls end_start, so a peer check that blocks in wait_for_starts finds the
 * process in the table once it wakes. One mutex guards the tables; a second one serialises writes
 * of the store and is taken before the first.
 */
#include "core/instances/game_processes.hpp"

#include <algorithm>

#include "core/instances/instance_store.hpp"
#include "core/log/log.hpp"
#include "core/util/time.hpp"

namespace kestro::instances {

namespace {

constexpr std::string_view kGameProcessesTarget = "kestro_launcher_lib::services::launcher";

launch::RpcKind launch_kind(rpc::RpcKind kind) noexcept {
  // Any kind other than Retro becomes Standard, here and in the reverse mapping below.
  return kind == rpc::RpcKind::Retro ? launch::RpcKind::Retro : launch::RpcKind::Standard;
}

rpc::RpcKind rpc_kind(launch::RpcKind kind) noexcept {
  return kind == launch::RpcKind::Retro ? rpc::RpcKind::Retro : rpc::RpcKind::Standard;
}

}  // namespace

std::optional<rpc::RpcSession> LauncherRpcState::lookup_rpc_session(std::string_view session_id) const {
  auto found = state_.lookup_rpc_session(session_id);
  if (!found) return std::nullopt;
  rpc::RpcSession s;
  s.instance_id = std::move(found->instance_id);
  s.game_token = std::move(found->game_token);
  s.game_uid = std::move(found->game_uid);
  s.language = std::move(found->language);
  s.game_account_id = std::move(found->game_account_id);
  s.server_port = found->server_port;
  s.instance_number = found->instance_number;
  s.auto_connect_type = found->auto_connect_type;
  s.update_available = found->update_available;
  return s;
}

bool LauncherRpcState::mark_rpc_connected(std::string_view session_id) { return state_.mark_rpc_connected(session_id); }

std::optional<std::string> LauncherRpcState::instance_session(std::string_view instance_id) const {
  return state_.instance_session(instance_id);
}

// The starter's plain error text is wrapped in an RpcStartError with port 0, since no port was
// bound, and unwrapped to its message again on the way out.
Expected<std::uint16_t, std::string> LauncherRpcState::obtain_listener(rpc::RpcKind kind,
                                                                       const ListenerStarter& start) {
  const launch::RpcKind lk = launch_kind(kind);
  auto port = state_.obtain_listener(lk, [&]() -> Expected<launch::SharedRpcListener, launch::RpcStartError> {
    auto started = start();
    if (!started) return unexpected(launch::RpcStartError{lk, 0, std::move(started.error())});
    KLOG_EVENT(log::Level::Info, kGameProcessesTarget,
               ({{"rpc_kind", std::string(launch::kind_name(lk))}, {"port", fmt::to_string(started->port)}}),
               "shared_rpc_server_started");
    return launch::SharedRpcListener{std::move(started->task), started->port, lk};
  });
  if (!port) return unexpected(std::move(port.error().message));
  return *port;
}

bool LauncherRpcState::clear_listener(rpc::RpcKind kind, std::uint16_t port) {
  return state_.clear_listener(launch_kind(kind), port);
}

// Members are built in declaration order, not in the order written here: server_ is declared last,
// so the state view and key store it is handed already exist.
GameProcesses::GameProcesses(std::shared_ptr<launch::LauncherState> state)
    : state_(std::move(state)), rpc_state_(*state_), server_(rpc_state_, *this, client_keys_) {}

GameProcesses::GameProcesses(std::shared_ptr<launch::LauncherState> state, std::filesystem::path client_key_file)
    : state_(std::move(state)),
      rpc_state_(*state_),
      client_keys_(std::move(client_key_file)),
      server_(rpc_state_, *this, client_keys_) {}

// The destructor body runs before any member is destroyed, so RPC work that still calls back into
// this object finds its tables and mutex intact.
GameProcesses::~GameProcesses() { server_.stop(); }

Expected<std::uint16_t, std::string> GameProcesses::listener_port(launch::RpcKind kind) {
  return server_.listener_port(rpc_kind(kind));
}

// Check and claim are one insert under the lock. A caller that got false must not release the
// account, or it would drop the claim of the launch that holds it.
bool GameProcesses::claim_account_launch(const std::string& account_id) {
  std::lock_guard lock(mu_);
  return launching_accounts_.insert(account_id).second;
}

void GameProcesses::release_account_launch(const std::string& account_id) {
  std::lock_guard lock(mu_);
  launching_accounts_.erase(account_id);
}

void GameProcesses::begin_start(const std::string& instance_id) {
  std::lock_guard lock(mu_);
  starting_.insert(instance_id);
}

// The erase is done under the lock so that a waiter cannot miss it between its check and its
// sleep; the notify comes after the unlock, so a woken waiter does not run into a held mutex.
void GameProcesses::end_start(const std::string& instance_id) {
  {
    std::lock_guard lock(mu_);
    starting_.erase(instance_id);
  }
  start_ended_.notify_all();
}

// True means that there was something to wait for, even when the timeout ran out first; false
// means that no start was under way.
bool GameProcesses::wait_for_starts(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  if (starting_.empty()) return false;
  // Only the starts under way now: later ones may keep the set from ever being empty.
  const std::vector<std::string> awaited(starting_.begin(), starting_.end());
  // The wait gives up mu_ while it sleeps, which lets add and end_start in. With A and B awaited,
  // the end of A wakes it but B keeps it waiting; a C begun meanwhile is ignored.
  start_ended_.wait_for(lock, timeout, [&] {
    return std::none_of(awaited.begin(), awaited.end(), [&](const std::string& id) { return starting_.contains(id); });
  });
  return true;
}

void GameProcesses::add(const std::string& instance_id, std::shared_ptr<GameProcess> process) {
  std::lock_guard lock(mu_);
  processes_.insert_or_assign(instance_id, std::move(process));
}

// The caller gets a share in the process, so it stays usable even if another thread removes the
// entry meanwhile.
std::shared_ptr<GameProcess> GameProcesses::find(std::string_view instance_id) const {
  std::lock_guard lock(mu_);
  const auto it = processes_.find(std::string(instance_id));
  return it == processes_.end() ? nullptr : it->second;
}

void GameProcesses::remove(std::string_view instance_id) {
  // Declared before the lock, hence destroyed after it: if this is the last reference, the process
  // is destroyed with mu_ already free.
  std::shared_ptr<GameProcess> gone;  // released outside the lock
  std::lock_guard lock(mu_);
  if (const auto it = processes_.find(std::string(instance_id)); it != processes_.end()) {
    gone = std::move(it->second);
    processes_.erase(it);
  }
}

bool GameProcesses::running(std::string_view instance_id) const {
  const auto process = find(instance_id);
  return process && !process->exited();
}

// A game that has ended is still listed until remove is called for it.
std::vector<rpc::LaunchedProcess> GameProcesses::launched_processes() const {
  std::lock_guard lock(mu_);
  std::vector<rpc::LaunchedProcess> out;
  out.reserve(processes_.size());
  for (const auto& [instance, process] : processes_) out.push_back({process->pid(), instance});
  return out;
}

void GameProcesses::save_registry() {
  std::lock_guard turn(store_mu_);
  const std::uint64_t now = util::unix_now_secs_u64();
  std::vector<StoredInstance> stored;
  std::unordered_map<std::string, std::uint64_t> seen;
  for (const launch::RunningInstance& instance : state_->instances()) {
    const auto process = find(instance.instance_id);
    if (!process) continue;
    // A game that ended and waits for its exit monitor was last seen before.
    const auto before = last_seen_.find(instance.instance_id);
    // A game seen running by a save at 1000 that ends at 1010 is still written as 1000 by a save
    // at 1020. One that no save has seen running gets its start time.
    const std::uint64_t last_seen = !process->exited()           ? now
                                    : before != last_seen_.end() ? before->second
                                                                 : instance.started_at;
    seen.emplace(instance.instance_id, last_seen);
    // The process start time goes next to the pid because adopt needs both to tell the game from a
    // later process with the same pid.
    stored.push_back({instance.instance_id, instance.game_uid, instance.account_id, instance.pid, process->start_time(),
                      instance.started_at, instance.thrift_port, last_seen});
  }
  // Replacing the whole map drops instances that have left the registry. It happens before the
  // write, so the times are kept even when saving fails.
  last_seen_ = std::move(seen);
  if (auto saved = save_running_instances(stored); !saved) {
    KLOG_WARN(kGameProcessesTarget, "Failed to save running instances: {}", saved.error().display());
  }
}

// The mutex is returned unlocked, and the caller locks it after mu_ is released, so a slow start
// of one game does not hold up the tables. Slots are not erased, so launches of one game share the
// same mutex.
std::shared_ptr<std::mutex> GameProcesses::game_start_lock(const std::string& game_uid) {
  std::lock_guard lock(mu_);
  auto& slot = start_locks_[game_uid];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace kestro::instances
