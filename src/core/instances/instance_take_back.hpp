#pragma once

// At start-up: the games an earlier run of the launcher started and that still run are taken
// back from the running-instance store.

namespace kestro::instances {

struct InstanceContext;

// Every stored instance whose process still runs (same pid, same start time) is registered
// again, without an RPC session (its game completed its handshake, or gave up on it, with the
// earlier run), stoppable, and followed by an exit monitor that records its play session. The
// others are dropped. Once the accounts are loaded, the accounts of both are marked in use or
// free as the registry then says, and saved. Call it before any launch can run.
void take_back_running_instances(const InstanceContext& ctx);

}  // namespace kestro::instances
