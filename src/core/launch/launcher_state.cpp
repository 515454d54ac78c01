/*
 * Holds the launcher's shared, in-memory record of running instances, RPC listeners, sessions and
 * handshake monitors. A launch obtains a listener, registers a session for the instance and
 * inserts the instance; the game's handshake then marks the session connected, cancels the monitor
 * and updates the instance. The handshake may come before the instance is inserted, and both
 * orders end with it connected. Each map has its own mutex, readers share it, and lookups return
 * copies, so no reference outlives a lock.
 */
#include "core/launch/launcher_state.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/util/uuid.hpp"

namespace kestro::launch {

namespace {

// Shared by the whole process. fetch_add returns the value before the addition, so the first
// instance gets 1 and the next 2, even when launches run at once.
std::atomic<std::uint32_t> g_instance_counter{1};

}  // namespace

std::string running_instance_json(const RunningInstance& instance) { return json::to_compact(instance); }

std::string new_instance_id() { return util::uuid_v4(); }

// A UUID in its usual 36-character form loses four hyphens and leaves 32 characters.
std::string new_rpc_session_id() {
  std::string id = util::uuid_v4();
  std::erase(id, '-');
  return id;
}

// substr limits the count to what is there, so a shorter id is returned whole. The result is a
// view into the caller's text and must not outlive it.
std::string_view session_prefix(std::string_view session_id) noexcept { return session_id.substr(0, 8); }

std::uint32_t next_instance_number() noexcept { return g_instance_counter.fetch_add(1); }

void LauncherState::insert_instance(RunningInstance instance) {
  const Changed changed(generation_);
  // Held while the lookups below take instance_sessions_mu_ and connected_mu_ in turn. Code that
  // holds either of those must therefore not ask for instances_mu_, or the two threads could wait
  // for each other.
  std::unique_lock lock(instances_mu_);
  // A handshake that came before the launch registered its instance: mark_rpc_connected joins
  // the set before it looks for the instance, so under this lock one of the two sees the other.
  if (const auto session = instance_session(instance.instance_id); session && is_session_connected(*session)) {
    instance.connection_status = ConnectionStatus::Connected;
  }
  // The key is a separate copy because the instance that holds it is moved in the same call.
  std::string key = instance.instance_id;
  instances_.insert_or_assign(std::move(key), std::move(instance));
}

std::optional<RunningInstance> LauncherState::remove_instance(std::string_view instance_id) {
  // Declared before the lock, so it is destroyed after the lock is released; the same order is
  // used wherever the two appear together.
  const Changed changed(generation_);
  std::unique_lock lock(instances_mu_);
  const auto it = instances_.find(instance_id);
  if (it == instances_.end()) return std::nullopt;
  RunningInstance removed = std::move(it->second);
  instances_.erase(it);
  return removed;
}

std::optional<RunningInstance> LauncherState::find_instance(std::string_view instance_id) const {
  std::shared_lock lock(instances_mu_);
  const auto it = instances_.find(instance_id);
  if (it == instances_.end()) return std::nullopt;
  return it->second;
}

std::vector<RunningInstance> LauncherState::instances() const {
  std::shared_lock lock(instances_mu_);
  std::vector<RunningInstance> out;
  out.reserve(instances_.size());
  for (const auto& [id, instance] : instances_) out.push_back(instance);
  return out;
}

bool LauncherState::set_connection_status(std::string_view instance_id, ConnectionStatus status) {
  const Changed changed(generation_);
  std::unique_lock lock(instances_mu_);
  const auto it = instances_.find(instance_id);
  if (it == instances_.end()) return false;
  it->second.connection_status = status;
  return true;
}

// The listener is started on first use and shared by later launches of the same kind. The start
// runs under the exclusive lock, so launches at the same moment end up with one listener; the
// starter must not call back into this slot, or it would wait for itself. A failed start leaves
// the slot empty, and the next call tries again.
Expected<std::uint16_t, RpcStartError> LauncherState::obtain_listener(RpcKind kind, const ListenerStarter& start) {
  Slot& s = slot(kind);
  {
    std::shared_lock lock(s.mu);
    if (s.listener) return s.listener->port;
  }
  std::unique_lock lock(s.mu);
  // Checked again, because another thread may have started the listener between the release of the
  // shared lock and this one.
  if (s.listener) return s.listener->port;
  auto started = start();
  if (!started) return unexpected(std::move(started.error()));
  s.listener = std::move(*started);
  return s.listener->port;
}

std::optional<std::uint16_t> LauncherState::listener_port(RpcKind kind) const {
  const Slot& s = slot(kind);
  std::shared_lock lock(s.mu);
  if (!s.listener) return std::nullopt;
  return s.listener->port;
}

bool LauncherState::clear_listener(RpcKind kind, std::uint16_t port) {
  Slot& s = slot(kind);
  std::optional<SharedRpcListener> released;
  {
    std::unique_lock lock(s.mu);
    // The port says which listener the caller means. If the slot already holds one on 5001, a late
    // call for 5000 changes nothing and returns false.
    if (!s.listener || s.listener->port != port) return false;
    released = std::exchange(s.listener, std::nullopt);
  }
  // The listener's owner is let go of outside the lock: its destructor may join a thread.
  released.reset();
  return true;
}

void LauncherState::register_rpc_session(const std::string& session_id, RpcSession session, RpcKind kind,
                                         std::uint16_t listener_port, bool has_config_url) {
  const Changed changed(generation_);
  // Copied before the session is moved into its map; the log entry below needs it too.
  const std::string instance_id = session.instance_id;
  {
    // Written before the session itself: once a handshake can find the session, insert_instance
    // can already get from the instance to its session id.
    std::unique_lock lock(instance_sessions_mu_);
    instance_sessions_.insert_or_assign(instance_id, session_id);
  }
  {
    std::unique_lock lock(sessions_mu_);
    sessions_.insert_or_assign(session_id, std::move(session));
  }
  // Only retro sessions are also found by port. A later session on the same port replaces the
  // earlier entry.
  if (kind == RpcKind::Retro) {
    std::unique_lock lock(port_sessions_mu_);
    port_sessions_.insert_or_assign(listener_port, session_id);
  }
  KLOG_EVENT(log::Level::Info, kLauncherLogTarget,
             ({{"instance_id", instance_id},
               {"rpc_session_prefix", std::string(session_prefix(session_id))},
               {"rpc_kind", std::string(kind_name(kind))},
               {"rpc_port", fmt::to_string(listener_port)},
               {"has_config_url", has_config_url ? "true" : "false"}}),
             "rpc_session_registered");
}

// The instance's entry gives the session id by which the other maps are cleaned. It is taken out
// first, so a second call for the same instance returns at once.
void LauncherState::remove_rpc_session(std::string_view instance_id) {
  const Changed changed(generation_);
  std::string session_id;
  {
    std::unique_lock lock(instance_sessions_mu_);
    const auto it = instance_sessions_.find(instance_id);
    if (it == instance_sessions_.end()) return;
    session_id = std::move(it->second);
    instance_sessions_.erase(it);
  }
  // Declared outside the block so that the session's data is destroyed after sessions_mu_ is
  // released.
  std::optional<RpcSession> released;
  {
    std::unique_lock lock(sessions_mu_);
    if (const auto it = sessions_.find(session_id); it != sessions_.end()) {
      released = std::move(it->second);
      sessions_.erase(it);
    }
  }
  {
    std::unique_lock lock(connected_mu_);
    if (const auto it = connected_.find(session_id); it != connected_.end()) connected_.erase(it);
  }
  {
    std::unique_lock lock(port_sessions_mu_);
    // Compared by session, not by port: if a newer session has taken over the port, its entry
    // stays.
    std::erase_if(port_sessions_, [&](const auto& entry) { return entry.second == session_id; });
  }
}

std::optional<RpcSession> LauncherState::lookup_rpc_session(std::string_view session_id) const {
  std::shared_lock lock(sessions_mu_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> LauncherState::instance_session(std::string_view instance_id) const {
  std::shared_lock lock(instance_sessions_mu_);
  const auto it = instance_sessions_.find(instance_id);
  if (it == instance_sessions_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> LauncherState::port_session(std::uint16_t port) const {
  std::shared_lock lock(port_sessions_mu_);
  const auto it = port_sessions_.find(port);
  if (it == port_sessions_.end()) return std::nullopt;
  return it->second;
}

bool LauncherState::is_session_connected(std::string_view session_id) const {
  std::shared_lock lock(connected_mu_);
  return connected_.contains(session_id);
}

// True only when nothing is left to do: the instance is registered as connected, the session is in
// the connected set and no monitor waits. It takes shared locks only, so a repeated call neither
// blocks readers nor creates a Changed.
bool LauncherState::already_marked(std::string_view session_id, std::string_view instance_id) const {
  {
    std::shared_lock lock(instances_mu_);
    const auto it = instances_.find(instance_id);
    if (it == instances_.end() || it->second.connection_status != ConnectionStatus::Connected) return false;
  }
  return is_session_connected(session_id) && !has_timeout_monitor(instance_id);
}

// Returns false only for an unknown session, before anything is changed. The instance id is copied
// out so that sessions_mu_ is free before the other locks are taken.
bool LauncherState::mark_rpc_connected(std::string_view session_id) {
  std::string instance_id;
  {
    std::shared_lock lock(sessions_mu_);
    const auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return false;
    instance_id = it->second.instance_id;
  }
  if (already_marked(session_id, instance_id)) return true;
  {
    const Changed changed(generation_);
    std::unique_lock lock(connected_mu_);
    connected_.emplace(session_id);
  }
  // Called with no lock held, since it runs the monitor's callback.
  cancel_timeout_monitor(instance_id);
  // Not registered yet: the game called as soon as it ran, before its launch was over; the
  // instance is registered as connected (insert_instance). A session outlives neither a failed
  // start nor its instance's end.
  (void)set_connection_status(instance_id, ConnectionStatus::Connected);
  return true;
}

void LauncherState::insert_timeout_monitor(const std::string& instance_id, HandshakeMonitor monitor) {
  // Receives a monitor that is being replaced, so that it is destroyed after monitors_mu_ is
  // released.
  HandshakeMonitor released;
  {
    const Changed changed(generation_);
    std::unique_lock lock(monitors_mu_);
    // try_emplace adds an empty monitor when there is none and otherwise leaves the old one in
    // place, so one lookup serves both cases.
    auto [it, inserted] = monitors_.try_emplace(instance_id);
    if (!inserted) released = std::move(it->second);
    it->second = std::move(monitor);
  }
}

void LauncherState::cancel_timeout_monitor(std::string_view instance_id) {
  std::optional<HandshakeMonitor> removed;
  {
    const Changed changed(generation_);
    std::unique_lock lock(monitors_mu_);
    const auto it = monitors_.find(instance_id);
    if (it == monitors_.end()) return;
    removed = std::move(it->second);
    monitors_.erase(it);
  }
  // Runs outside the lock, so the callback may itself use the monitors. The entry is already
  // erased, so of two simultaneous calls only one gets to run it; a monitor without a callback is
  // just dropped.
  if (removed->cancel) removed->cancel();
}

bool LauncherState::has_timeout_monitor(std::string_view instance_id) const {
  std::shared_lock lock(monitors_mu_);
  return monitors_.contains(instance_id);
}

}  // namespace kestro::launch
