#pragma once

// What a connection of the games' RPC works with, shared by the listeners and their connection
// threads; everything named here outlives the listeners (they are stopped before it goes).

#include "core/rpc/client_key.hpp"
#include "core/rpc/peer_process.hpp"
#include "core/rpc/rpc_state.hpp"

namespace kestro::rpc {

struct RpcContext {
  RpcState& state;
  const LaunchedProcesses& processes;
  ClientKeyStore& client_keys;
};

}  // namespace kestro::rpc
