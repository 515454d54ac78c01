#pragma once

// The games' RPC of one launcher: what its connections work with, and every listener it started,
// so that all of them (and their connections) end before the state they use goes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/rpc/listener.hpp"
#include "core/rpc/rpc_context.hpp"
#include "core/util/expected.hpp"

namespace kestro::rpc {

class RpcServer {
 public:
  // Everything named here must outlive the server. `idle_timeout`: how long a connection may
  // stay silent before it is closed.
  RpcServer(RpcState& state, const LaunchedProcesses& processes, ClientKeyStore& client_keys,
            std::chrono::milliseconds idle_timeout = RpcContext::kDefaultIdleTimeout);
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;
  // Stops.
  ~RpcServer();

  const RpcContext& context() const noexcept { return context_; }

  // The port of the kind's shared listener, kept in the kind's slot of the state: started
  // first when the slot is empty (one listener however many launches ask at once). A listener
  // whose accept loop ends on an error leaves its slot, so the next call starts a new one rather
  // than handing games a dead port; its connections go on until they end or the server stops.
  // Fails with the start's error text (already logged as "rpc_server_error").
  Expected<std::uint16_t, std::string> listener_port(RpcKind kind);

  // Stops every listener started, with its connections, and waits for them.
  void stop();

 private:
  RpcContext context_;
  std::mutex mu_;
  std::vector<std::shared_ptr<RpcListener>> listeners_;
};

}  // namespace kestro::rpc
