#pragma once

// The standard RPC server: one connection of a game of the standard kind, from acceptance to
// close, answering its DodeService calls from the RPC session its launch registered.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/rpc/rpc_context.hpp"
#include "core/util/expected.hpp"

namespace kestro::rpc {

// Serves the accepted `socket` (owned from here on) of a peer that belongs to `peer_instances`
// until the game closes it, the stream breaks or idles past the time-out, or a message has no
// valid strict header. Fails only when the socket cannot be duplicated.
Expected<void, std::string> serve_standard_rpc_connection(int socket, const RpcContext& context,
                                                          std::vector<std::string> peer_instances);

// The thread body: the above, with its failure logged ("Standard RPC connection error: {}").
void run_standard_rpc_connection(int socket, const RpcContext& context, std::vector<std::string> peer_instances);

// How a game token shows in the log: its length and the start of its SHA-256 digest, never its
// bytes; "(empty)" for an empty token.
std::string token_preview(std::string_view token);

}  // namespace kestro::rpc
