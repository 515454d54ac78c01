#pragma once

// What a connection of the games' RPC works with, shared by the listeners and their connection
// threads; everything named here outlives the listeners (they are stopped before it goes).

#include <chrono>
#include <memory>

#include "core/rpc/byte_budget.hpp"
#include "core/rpc/client_key.hpp"
#include "core/rpc/peer_process.hpp"
#include "core/rpc/rpc_state.hpp"

namespace kestro::rpc {

struct RpcContext {
  RpcState& state;
  const LaunchedProcesses& processes;
  ClientKeyStore& client_keys;
  // A connection on which nothing arrives (or nothing can be sent) for this long is closed: a
  // game that keeps a connection open talks on it, one that does not reconnects when it needs to.
  std::chrono::milliseconds idle_timeout{kDefaultIdleTimeout};
  // What the connections of this context's listeners may hold of their peers' messages together
  // (a copy of the context shares it).
  std::shared_ptr<ByteBudget> message_bytes = std::make_shared<ByteBudget>();

  static constexpr std::chrono::milliseconds kDefaultIdleTimeout = std::chrono::minutes(10);
};

}  // namespace kestro::rpc
