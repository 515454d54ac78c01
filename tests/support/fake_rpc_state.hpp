#pragma once

// The launch state as far as the games' RPC sees it, for the tests: registered instances, their
// sessions and the two listener slots, in plain maps under one lock.

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "core/rpc/rpc_state.hpp"

namespace kestro::rpc {

class FakeRpcState final : public RpcState {
 public:
  // A running instance with a session under `session_id`.
  void launch(const std::string& session_id, RpcSession session) {
    std::lock_guard lock(mu_);
    instances_[session.instance_id] = false;
    instance_sessions_[session.instance_id] = session_id;
    sessions_[session_id] = std::move(session);
    ++generation_;
  }
  // The instance and its session are gone, as when its game ended.
  void end(const std::string& instance_id) {
    std::lock_guard lock(mu_);
    instances_.erase(instance_id);
    if (const auto it = instance_sessions_.find(instance_id); it != instance_sessions_.end()) {
      sessions_.erase(it->second);
      instance_sessions_.erase(it);
    }
    ++generation_;
  }
  // How many times a connection marked a session connected.
  int marks() const {
    std::lock_guard lock(mu_);
    return marks_;
  }
  // Whether the instance's game completed its handshake.
  bool connected(const std::string& instance_id) const {
    std::lock_guard lock(mu_);
    const auto it = instances_.find(instance_id);
    return it != instances_.end() && it->second;
  }
  std::optional<std::uint16_t> listener_port(RpcKind kind) const {
    std::lock_guard lock(mu_);
    const auto& slot = slots_[static_cast<int>(kind)];
    return slot ? std::optional(slot->port) : std::nullopt;
  }

  std::optional<RpcSession> lookup_rpc_session(std::string_view session_id) const override {
    std::lock_guard lock(mu_);
    const auto it = sessions_.find(std::string(session_id));
    return it == sessions_.end() ? std::nullopt : std::optional(it->second);
  }
  bool mark_rpc_connected(std::string_view session_id) override {
    std::lock_guard lock(mu_);
    const auto session = sessions_.find(std::string(session_id));
    if (session == sessions_.end()) return false;
    const auto instance = instances_.find(session->second.instance_id);
    if (instance == instances_.end()) return false;
    ++marks_;
    if (!instance->second) ++generation_;
    instance->second = true;
    return true;
  }
  std::uint64_t generation() const noexcept override { return generation_.load(std::memory_order_acquire); }
  std::optional<std::string> instance_session(std::string_view instance_id) const override {
    std::lock_guard lock(mu_);
    const auto it = instance_sessions_.find(std::string(instance_id));
    return it == instance_sessions_.end() ? std::nullopt : std::optional(it->second);
  }
  Expected<std::uint16_t, std::string> obtain_listener(RpcKind kind, const ListenerStarter& start) override {
    std::lock_guard lock(mu_);
    auto& slot = slots_[static_cast<int>(kind)];
    if (!slot) {
      auto started = start();
      if (!started) return unexpected(started.error());
      slot = std::move(*started);
    }
    return slot->port;
  }
  bool clear_listener(RpcKind kind, std::uint16_t port) override {
    std::optional<RpcListenerSlot> released;
    {
      std::lock_guard lock(mu_);
      auto& slot = slots_[static_cast<int>(kind)];
      if (!slot || slot->port != port) return false;
      released = std::exchange(slot, std::nullopt);
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, bool> instances_;  // instance id -> connected
  std::map<std::string, std::string> instance_sessions_;
  std::map<std::string, RpcSession> sessions_;
  std::optional<RpcListenerSlot> slots_[2];
  std::atomic<std::uint64_t> generation_{0};
  int marks_ = 0;
};

}  // namespace kestro::rpc
