#pragma once

// At start-up: the games an earlier run of the launcher started and that still run are taken
// back from the running-instance store; those that ended meanwhile leave their play session.
// While games run, the store is rewritten every few minutes, so that it says when each was last
// seen running.

#include <chrono>

#include "core/runtime/task.hpp"

namespace kestro::instances {

struct InstanceContext;

inline constexpr std::chrono::minutes kInstanceHeartbeat{2};

// Every stored instance whose process still runs (same pid, same start time) is registered
// again, without an RPC session (its game completed its handshake, or gave up on it, with the
// earlier run), stoppable, and followed by an exit monitor that records its play session. One
// whose game ended while no launcher ran is recorded as a play session ending when it was last
// seen running (a store without that time records none), then dropped. Once the accounts are
// loaded, the accounts of both are marked in use or free as the registry then says, and saved.
// Call it before any launch can run.
void take_back_running_instances(const InstanceContext& ctx);

// Rewrites the store every kInstanceHeartbeat while games run; ends with the runtime.
Task<void> keep_running_instances_seen(InstanceContext ctx);

}  // namespace kestro::instances
