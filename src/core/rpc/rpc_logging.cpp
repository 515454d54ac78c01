/*
 * Builds the listeners' error event, leaving out the port field when there is no port, and steps
 * through log lines for those that mention the RPC.
 */
#include "core/rpc/rpc_logging.hpp"

#include "core/log/log.hpp"

namespace kestro::rpc {

std::string_view kind_word(RpcKind kind) noexcept { return kind == RpcKind::Retro ? "retro" : "standard"; }

void log_rpc_event(RpcKind kind, std::optional<std::uint16_t> port, std::string_view error, std::string_view context) {
  if (!log::enabled(log::Level::Error, kRpcEventTarget)) return;
  std::vector<log::Field> fields{
      {"event", "rpc_server_error"}, {"instance_id", "unknown"}, {"rpc_kind", std::string(kind_word(kind))}};
  if (port) fields.push_back({"rpc_port", std::to_string(*port)});
  fields.push_back({"context", std::string(context)});
  fields.push_back({"error", std::string(error)});
  log::emit(log::Event{log::Level::Error, kRpcEventTarget, __FILE__, __LINE__, "rpc_server_error", std::move(fields)});
}

std::optional<std::string> find_rpc_field(std::span<const std::string> lines, std::size_t& position) {
  while (position < lines.size()) {
    // The position moves past the line before it is tested, so a match is not found twice:
    // starting at 2 with the next match at index 4, the call leaves 5.
    const std::string& line = lines[position++];
    if (line.find("rpc_") != std::string::npos) return line;
  }
  return std::nullopt;
}

}  // namespace kestro::rpc
