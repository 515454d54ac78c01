#pragma once

// The listeners' error event, and the filter with which the diagnostics pick the RPC lines out
// of the log.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/rpc/rpc_state.hpp"

namespace kestro::rpc {

// The games' RPC services log their events here ...
inline constexpr std::string_view kRpcServiceTarget = "kestro_launcher_lib::services::rpc_v2";
// ... apart from the listeners' error event, which has a target of its own.
inline constexpr std::string_view kRpcEventTarget = "rpc";

// ERROR "rpc_server_error" at kRpcEventTarget: a listener could not start (context "start", no
// port) or its accept loop ended (context "run", with the listener's port).
void log_rpc_event(RpcKind kind, std::optional<std::uint16_t> port, std::string_view error, std::string_view context);

// The next line at or after `position` that contains "rpc_" (case-sensitive, anywhere), copied;
// `position` then points past it. Nothing once the lines are used up.
std::optional<std::string> find_rpc_field(std::span<const std::string> lines, std::size_t& position);

}  // namespace kestro::rpc
