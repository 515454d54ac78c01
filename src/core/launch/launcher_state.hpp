#pragma once

// The shared state of game launching: which game processes run, which local RPC listeners are
// up, and what each launched game may ask the launcher over RPC.
//
// Eight members, each behind its own read-write lock. Every operation here takes one member's
// lock for one in-memory step and releases it before the next, so no two of these locks are
// ever held at once and no lock order exists; a multi-step operation (registration, removal)
// can be seen half done by another thread. The locks are never held across a wait or network
// I/O, so the RPC connection threads call these operations directly.
//
// A generation number moves after every change to members 1, 4, 5, 6 and 8: a reader that
// remembers what it learnt together with the generation it read before asking may use it again
// for as long as the number stays the same (the RPC connections answer a game calling in a loop
// that way, without a lock).
//
// Members: 1 running-instance registry (instance id -> RunningInstance), 2 and 3 the standard
// and retro listener slots, 4 session map (RPC session id -> RpcSession), 5 instance-session map
// (instance id -> RPC session id), 6 connected-session set, 7 port-session map (retro listener
// port -> RPC session id), 8 handshake-monitor map (instance id -> HandshakeMonitor).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"
#include "core/launch/launch_error.hpp"
#include "core/util/expected.hpp"

namespace kestro::launch {

inline constexpr std::string_view kLauncherLogTarget = "kestro_launcher_lib::services::launcher";

enum class ConnectionStatus : std::uint8_t { Connecting, Connected, TimedOut, Disconnected };
constexpr auto json_enum(const ConnectionStatus*) {
  using E = ConnectionStatus;
  return json::enumeration<E>("ConnectionStatus", std::pair{std::string_view("connecting"), E::Connecting},
                              std::pair{std::string_view("connected"), E::Connected},
                              std::pair{std::string_view("timedOut"), E::TimedOut},
                              std::pair{std::string_view("disconnected"), E::Disconnected});
}

// One running game process.
struct RunningInstance {
  std::string instance_id;  // hyphenated lower-case UUID v4; the registry key
  std::string game_uid;
  std::string account_id;
  std::uint32_t pid = 0;
  std::uint16_t thrift_port = 0;
  std::uint64_t started_at = 0;  // Unix seconds
  ConnectionStatus connection_status = ConnectionStatus::Connecting;
  bool operator==(const RunningInstance&) const = default;
};
constexpr auto json_record(const RunningInstance*) {
  using R = RunningInstance;
  return json::record<R>(
      "RunningInstance", json::field("instanceId", &R::instance_id), json::field("gameUid", &R::game_uid),
      json::field("accountId", &R::account_id), json::field("pid", &R::pid), json::field("thriftPort", &R::thrift_port),
      json::field("startedAt", &R::started_at), json::field("connectionStatus", &R::connection_status));
}

// The compact JSON form (launch results, batch results, the running-instance list).
std::string running_instance_json(const RunningInstance& instance);

// What one launched game may ask for over RPC: copies taken at launch, never changed afterwards.
struct RpcSession {
  std::string instance_id;
  std::string account_id;
  std::string username;
  // The account's token; else the launcher session token; else empty.
  std::string game_token;
  std::string game_uid;
  std::string language;
  std::optional<std::string> game_account_id;
  std::optional<std::string> auth_url;
  std::optional<std::string> launcher_jwt;
  // Port of the selected game server, when the game names one.
  std::optional<std::uint16_t> server_port;
  std::uint32_t instance_number = 0;
  std::uint32_t game_id = 0;
  std::int32_t auto_connect_type = 0;
  bool update_available = false;
  bool operator==(const RpcSession&) const = default;
};

// A started listener of one kind. `task` owns whatever keeps its accept loop running (the RPC
// server decides what); the slot keeps it for the life of the process unless cleared.
struct SharedRpcListener {
  std::shared_ptr<void> task;
  std::uint16_t port = 0;
  RpcKind kind = RpcKind::Standard;
};

// A running handshake monitor: `cancel` sends its one-shot stop signal (called at most once, never
// under a lock of the state); `task` is its handle, let go of without waiting.
struct HandshakeMonitor {
  std::function<void()> cancel;
  std::shared_ptr<void> task;
};

// A new instance id: a random UUID v4, hyphenated, lower case (36 characters).
std::string new_instance_id();
// A new RPC session id: a random UUID v4 in simple form (32 lower-case hexadecimal digits).
std::string new_rpc_session_id();
// The first 8 characters of a session id, the only part that is logged.
std::string_view session_prefix(std::string_view session_id) noexcept;

// The process-wide instance counter: starts at 1, one atomic fetch-and-add per call, never reset.
std::uint32_t next_instance_number() noexcept;

class LauncherState {
 public:
  static constexpr std::string_view kStateName = "LauncherState";

  LauncherState() = default;
  LauncherState(const LauncherState&) = delete;
  LauncherState& operator=(const LauncherState&) = delete;

  // ---- 1 running-instance registry ----

  // Inserts or replaces the entry under its instance id; as connected when its session's game has
  // completed its handshake already.
  void insert_instance(RunningInstance instance);
  // Takes the entry out; none when it was not registered.
  std::optional<RunningInstance> remove_instance(std::string_view instance_id);
  std::optional<RunningInstance> find_instance(std::string_view instance_id) const;
  // Copies of every registered instance, in no particular order.
  std::vector<RunningInstance> instances() const;
  // True when the instance is registered (and its status now `status`).
  bool set_connection_status(std::string_view instance_id, ConnectionStatus status);

  template <class F>
  decltype(auto) read_instances(F&& f) const {
    std::shared_lock lock(instances_mu_);
    return std::forward<F>(f)(std::as_const(instances_));
  }
  template <class F>
  decltype(auto) write_instances(F&& f) {
    const Changed changed(generation_);
    std::unique_lock lock(instances_mu_);
    return std::forward<F>(f)(instances_);
  }

  // Read before asking; see the top of this file.
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  // ---- 2, 3 listener slots ----

  using ListenerStarter = std::function<Expected<SharedRpcListener, RpcStartError>()>;
  // The port of the kind's listener. When the slot is empty, `start` runs under the slot's write
  // lock (so concurrent first launches start one listener and all get its port) and its listener
  // fills the slot; when it fails the slot stays empty and the next call tries again.
  Expected<std::uint16_t, RpcStartError> obtain_listener(RpcKind kind, const ListenerStarter& start);
  // The port of the kind's listener, when one fills the slot.
  std::optional<std::uint16_t> listener_port(RpcKind kind) const;
  // Empties the slot when it still holds the listener on `port` (an accept loop that ended), so
  // the next launch starts a new one. True when it did.
  bool clear_listener(RpcKind kind, std::uint16_t port);

  // ---- 4, 5, 7 session records ----

  // Registers an instance's session: instance-session map, session map, and for the retro kind
  // the port-session map (whose one entry per port names the latest retro session); then logs
  // "rpc_session_registered".
  void register_rpc_session(const std::string& session_id, RpcSession session, RpcKind kind,
                            std::uint16_t listener_port, bool has_config_url);
  // Removes the instance's session from members 5, 4, 6 and 7, in that order; nothing when the
  // instance has no session.
  void remove_rpc_session(std::string_view instance_id);
  std::optional<RpcSession> lookup_rpc_session(std::string_view session_id) const;
  // The session id registered for the instance.
  std::optional<std::string> instance_session(std::string_view instance_id) const;
  // The session id the retro listener on `port` serves.
  std::optional<std::string> port_session(std::uint16_t port) const;

  // ---- 6 connected-session set ----

  bool is_session_connected(std::string_view session_id) const;
  // The game of the session completed its handshake: the session id joins the connected set, the
  // instance's handshake monitor is cancelled, and its status becomes connected (or it is
  // registered so, when its launch has not registered it yet). False when the session is unknown.
  // When all of that already holds, nothing is written (shared locks only).
  bool mark_rpc_connected(std::string_view session_id);

  // ---- 8 handshake monitors ----

  // Inserts the instance's monitor; an older one under the same id is released (not cancelled).
  void insert_timeout_monitor(const std::string& instance_id, HandshakeMonitor monitor);
  // Removes the instance's monitor and, when there was one, sends its stop signal.
  void cancel_timeout_monitor(std::string_view instance_id);
  bool has_timeout_monitor(std::string_view instance_id) const;

 private:
  // Heterogeneous lookup by string_view.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
  using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

  struct Slot {
    mutable std::shared_mutex mu;
    std::optional<SharedRpcListener> listener;
  };
  // Moves the generation on when it goes out of scope, that is after the change it guards.
  class Changed {
   public:
    explicit Changed(std::atomic<std::uint64_t>& generation) noexcept : generation_(generation) {}
    Changed(const Changed&) = delete;
    Changed& operator=(const Changed&) = delete;
    ~Changed() { generation_.fetch_add(1, std::memory_order_release); }

   private:
    std::atomic<std::uint64_t>& generation_;
  };

  // The session is connected, its instance's status says so and no monitor waits for it.
  bool already_marked(std::string_view session_id, std::string_view instance_id) const;

  Slot& slot(RpcKind kind) noexcept { return kind == RpcKind::Retro ? retro_slot_ : standard_slot_; }
  const Slot& slot(RpcKind kind) const noexcept { return kind == RpcKind::Retro ? retro_slot_ : standard_slot_; }

  mutable std::shared_mutex instances_mu_;
  TextMap<RunningInstance> instances_;
  Slot standard_slot_;
  Slot retro_slot_;
  mutable std::shared_mutex sessions_mu_;
  TextMap<RpcSession> sessions_;
  mutable std::shared_mutex instance_sessions_mu_;
  TextMap<std::string> instance_sessions_;
  mutable std::shared_mutex connected_mu_;
  TextSet connected_;
  mutable std::shared_mutex port_sessions_mu_;
  std::unordered_map<std::uint16_t, std::string> port_sessions_;
  mutable std::shared_mutex monitors_mu_;
  TextMap<HandshakeMonitor> monitors_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace kestro::launch
