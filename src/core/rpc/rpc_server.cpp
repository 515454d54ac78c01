/*
 * Starts listeners on demand through the state's slot per kind and keeps a reference to each, so
 * that stopping also reaches those whose slot has since been emptied.
 */
#include "core/rpc/rpc_server.hpp"

namespace kestro::rpc {

RpcServer::RpcServer(RpcState& state, const LaunchedProcesses& processes, ClientKeyStore& client_keys,
                     std::chrono::milliseconds idle_timeout)
    : context_{state, processes, client_keys, idle_timeout} {}

RpcServer::~RpcServer() { stop(); }

Expected<std::uint16_t, std::string> RpcServer::listener_port(RpcKind kind) {
  return context_.state.obtain_listener(kind, [&]() -> Expected<RpcListenerSlot, std::string> {
    // The port goes along so that a late error clears the slot only if it still holds this
    // listener, not a successor on another port.
    auto on_loop_error = [&state = context_.state, kind](std::uint16_t port) { state.clear_listener(kind, port); };
    auto started = RpcListener::start(kind, context_, std::move(on_loop_error));
    if (!started) return unexpected(std::move(started.error()));
    std::shared_ptr<RpcListener> listener = std::move(*started);
    {
      std::lock_guard lock(mu_);
      listeners_.push_back(listener);
    }
    const std::uint16_t port = listener->port();
    return RpcListenerSlot{std::move(listener), port, kind};
  });
}

void RpcServer::stop() {
  std::vector<std::shared_ptr<RpcListener>> listeners;
  {
    std::lock_guard lock(mu_);
    // Taking the list out keeps the waits below outside the lock, and a repeated stop finds
    // nothing left.
    listeners.swap(listeners_);
  }
  for (const auto& listener : listeners) listener->stop();
}

}  // namespace kestro::rpc
