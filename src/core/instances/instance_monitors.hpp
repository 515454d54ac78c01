#pragma once

// The two monitors of a launched instance: the exit monitor (waits for the process to end, then
// records the play session, unregisters the instance, frees the account and tells the UI) and the
// handshake monitor (marks the instance timedOut and tells the UI when the game has not
// connected in time; the game is left running).

#include <cstdint>
#include <memory>
#include <string>

#include "core/instances/instance_launch.hpp"
#include "core/json/codec.hpp"

namespace kestro::instances {

class GameProcess;

// The payload of "instance-exited" and "instance-timeout".
struct InstanceEventPayload {
  std::string instance_id;
  std::string game_uid;
  std::string account_id;
};
constexpr auto json_record(const InstanceEventPayload*) {
  using R = InstanceEventPayload;
  return json::record<R>("InstanceEventPayload", json::field("instanceId", &R::instance_id),
                         json::field("gameUid", &R::game_uid), json::field("accountId", &R::account_id));
}

struct ExitWatch {
  std::string instance_id;
  std::string game_uid;
  std::string account_id;
  std::uint64_t started_at = 0;
};

// Starts the exit monitor on the runtime; it waits on the process's pidfd without holding a
// thread, and reaps the process once it has done its work.
void start_exit_monitor(const InstanceContext& ctx, std::shared_ptr<GameProcess> process, ExitWatch watch);

// Starts the handshake monitor on the runtime; the answer goes into the handshake-monitor map.
// Its cancel may be called from any thread, before, during or after the wait.
launch::HandshakeMonitor start_handshake_monitor(const InstanceContext& ctx, std::string instance_id,
                                                 std::uint64_t timeout_secs);

}  // namespace kestro::instances
