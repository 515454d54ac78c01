#pragma once

// The retro text RPC: one connection of a game of the retro kind, from its first byte to its
// close. Requests: `connect`, `auth_getGameToken <session>`, `getClientKey`; other words get no
// reply.

#include <string>
#include <vector>

#include "core/rpc/rpc_context.hpp"
#include "core/util/expected.hpp"

namespace kestro::rpc {

// Serves the accepted `socket` (owned from here on, closed at the end) of a peer that belongs
// to `peer_instances` until the peer closes it, a read fails or idles past the time-out, a reply
// cannot be written or the peer sends too much without a NUL.
Expected<void, std::string> serve_retro_rpc_connection(int socket, const RpcContext& context,
                                                       std::vector<std::string> peer_instances);

// The thread body: the above, with its failure logged ("Retro RPC connection error: {}").
void run_retro_rpc_connection(int socket, const RpcContext& context, std::vector<std::string> peer_instances);

}  // namespace kestro::rpc
