#pragma once

// The launcher's side of its running games that the launch state does not hold: the game
// processes (by instance id, followed through their pidfds), the games' RPC server with its view
// of the launch state, and the lock that keeps one game's descriptor rewrite and process start
// together. Registered as a managed state right after the launch state, which it keeps alive:
// its RPC connections are ended before either goes.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/instances/game_process.hpp"
#include "core/launch/launcher_state.hpp"
#include "core/rpc/client_key.hpp"
#include "core/rpc/peer_process.hpp"
#include "core/rpc/rpc_server.hpp"
#include "core/rpc/rpc_state.hpp"
#include "core/util/expected.hpp"

namespace kestro::instances {

// The games' RPC reads the launch state through this view.
class LauncherRpcState final : public rpc::RpcState {
 public:
  explicit LauncherRpcState(launch::LauncherState& state) : state_(state) {}

  std::optional<rpc::RpcSession> lookup_rpc_session(std::string_view session_id) const override;
  bool mark_rpc_connected(std::string_view session_id) override;
  std::optional<std::string> instance_session(std::string_view instance_id) const override;
  std::uint64_t generation() const noexcept override { return state_.generation(); }
  // Also logs "shared_rpc_server_started" when it starts a listener.
  Expected<std::uint16_t, std::string> obtain_listener(rpc::RpcKind kind, const ListenerStarter& start) override;
  bool clear_listener(rpc::RpcKind kind, std::uint16_t port) override;

 private:
  launch::LauncherState& state_;
};

class GameProcesses final : public rpc::LaunchedProcesses {
 public:
  static constexpr std::string_view kStateName = "GameProcesses";

  // The client key file as the known folders give it.
  explicit GameProcesses(std::shared_ptr<launch::LauncherState> state);
  GameProcesses(std::shared_ptr<launch::LauncherState> state, std::filesystem::path client_key_file);
  GameProcesses(const GameProcesses&) = delete;
  GameProcesses& operator=(const GameProcesses&) = delete;
  // Ends the RPC listeners and their connections first. The games themselves run on.
  ~GameProcesses() override;

  launch::LauncherState& state() noexcept { return *state_; }

  // The port of the kind's shared listener, started when none runs; the error text otherwise.
  Expected<std::uint16_t, std::string> listener_port(launch::RpcKind kind);

  // A process start under way, from before the spawn until the process is added (or the start
  // failed): the RPC peer check waits for it, since the game may connect before spawn returns.
  void begin_start(const std::string& instance_id);
  void end_start(const std::string& instance_id);

  // An account's launch under way, from its first check until its instance is registered (or the
  // launch failed): a second launch of the account meanwhile is refused. False when one is under
  // way already.
  bool claim_account_launch(const std::string& account_id);
  void release_account_launch(const std::string& account_id);

  void add(const std::string& instance_id, std::shared_ptr<GameProcess> process);
  std::shared_ptr<GameProcess> find(std::string_view instance_id) const;
  // Forgets the instance's process (it is no longer offered to the RPC peer check).
  void remove(std::string_view instance_id);
  // Whether the instance's process runs; false for an unknown instance.
  bool running(std::string_view instance_id) const;

  // Writes the registry's instances whose process is known to the running-instance store, so
  // that a later start can take them back, each marked seen now while its process runs. One
  // write at a time, each of the registry as it is when its turn comes; a failure is logged.
  void save_registry();

  // For the RPC peer check: the processes of the instances not yet unregistered.
  std::vector<rpc::LaunchedProcess> launched_processes() const override;
  bool wait_for_starts(std::chrono::milliseconds timeout) const override;

  // The lock that keeps one game's descriptor rewrite and process start from interleaving with
  // another launch of the same game.
  std::shared_ptr<std::mutex> game_start_lock(const std::string& game_uid);

 private:
  std::shared_ptr<launch::LauncherState> state_;
  LauncherRpcState rpc_state_;
  rpc::ClientKeyStore client_keys_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<GameProcess>> processes_;
  std::unordered_set<std::string> starting_;
  std::unordered_set<std::string> launching_accounts_;
  mutable std::condition_variable start_ended_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> start_locks_;
  std::mutex store_mu_;
  std::unordered_map<std::string, std::uint64_t> last_seen_;  // under store_mu_
  rpc::RpcServer server_;                                     // last: stopped before the rest goes
};

}  // namespace kestro::instances
