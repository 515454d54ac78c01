/*
 * Turns a launch failure into the two forms callers show. A LaunchError variant is rendered either
 * as diagnostic text, through a visitor with one overload for each alternative, or as a
 * LaunchIssue whose code and message template come from the refusal codes. The forms meet in the
 * last branch of the issue builder: an alternative without its own code carries its diagnostic
 * text inside the general message. The functions here keep no state, so their order of calls does
 * not matter.
 */
#include "core/launch/launch_error.hpp"

#include <fmt/format.h>

#include "core/dispatch/refusal_codes.hpp"
#include "core/json/json.hpp"
#include "core/util/debug_text.hpp"

namespace kestro::launch {

namespace codes = dispatch::codes;

std::string_view kind_word(RpcKind kind) noexcept { return kind == RpcKind::Retro ? "retro" : "standard"; }

std::string_view kind_name(RpcKind kind) noexcept { return kind == RpcKind::Retro ? "Retro" : "Standard"; }

RpcKind rpc_kind_for_game(std::uint32_t game_id) noexcept { return game_id == 1 ? RpcKind::Retro : RpcKind::Standard; }

std::string_view executable_error_name(ExecutableError e) noexcept {
  switch (e) {
    case ExecutableError::InstallPathMissing:
      return "InstallPathMissing";
    case ExecutableError::ExecutableNotFound:
      return "ExecutableNotFound";
    case ExecutableError::PermissionDenied:
      return "PermissionDenied";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler that warns about unhandled enumerators can point at a newly added one.
  return "ExecutableNotFound";
}

namespace {

// std::visit needs an overload for every alternative, so a variant added to LaunchError without
// one here does not compile.
struct DiagnosticWriter {
  std::string operator()(const ExecutableResolution& e) const {
    return fmt::format("ExecutableResolution({})", executable_error_name(e.reason));
  }
  std::string operator()(const SpawnFailed& e) const {
    return fmt::format("SpawnFailed({})", util::debug_quoted(e.message));
  }
  std::string operator()(const InvalidWorkingDirectory& e) const {
    return fmt::format("InvalidWorkingDirectory({})", util::debug_quoted(e.message));
  }
  std::string operator()(const RpcStartFailed& e) const {
    // Doubled braces are fmt's escape for a single brace, so the text reads "RpcStartError { kind:
    // Retro, port: 5555, ... }".
    return fmt::format("RpcStartFailed(RpcStartError {{ kind: {}, port: {}, message: {} }})", kind_name(e.error.kind),
                       e.error.port, util::debug_quoted(e.error.message));
  }
  std::string operator()(const RpcHandshakeTimeout& e) const {
    return fmt::format("RpcHandshakeTimeout(RpcHandshakeError {{ instance_id: {}, timeout_secs: {} }})",
                       util::debug_quoted(e.error.instance_id), e.error.timeout_secs);
  }
  std::string operator()(const GameAlreadyRunning& e) const {
    return fmt::format("GameAlreadyRunning {{ game_uid: {} }}", util::debug_quoted(e.game_uid));
  }
};

}  // namespace

std::string diagnostic_form(const LaunchError& error) { return std::visit(DiagnosticWriter{}, error); }

std::string issue_text(const LaunchIssue& issue) { return json::to_compact(issue); }

LaunchIssue launch_error_issue(const LaunchError& error) {
  if (const auto* rpc = std::get_if<RpcStartFailed>(&error)) {
    const std::uint16_t port = rpc->error.port;
    // Port 0 names no real port, so the message says "an available port"; 5555 gives "port 5555".
    const std::string where = port == 0 ? std::string("an available port") : fmt::format("port {}", port);
    LaunchIssue issue{
        std::string(codes::kRpcStartFailed.name),
        fmt::format(codes::kRpcStartFailed.message, kind_word(rpc->error.kind), where, rpc->error.message),
        "Another app may be using the port, a firewall may be blocking local RPC, or required dependencies are "
        "missing. Close other launchers or allow Kestro Launcher through the firewall and try again.",
        std::nullopt,
        {}};
    // The params follow the same split as the message: port 0 selects the "anyPort" variant, any
    // other port is passed as text.
    if (port == 0) {
      issue.params = {{"variant", "anyPort"}};
    } else {
      issue.params = {{"port", std::to_string(port)}};
    }
    return issue;
  }
  if (const auto* timeout = std::get_if<RpcHandshakeTimeout>(&error)) {
    return {std::string(codes::kRpcHandshakeTimeout.name),
            fmt::format(codes::kRpcHandshakeTimeout.message, timeout->error.timeout_secs, timeout->error.instance_id),
            "The game did not complete its local RPC handshake. Check firewall/antivirus rules, ensure the game is "
            "updated, and try launching again.",
            std::nullopt,
            {{"seconds", std::to_string(timeout->error.timeout_secs)}, {"instance", timeout->error.instance_id}}};
  }
  if (const auto* running = std::get_if<GameAlreadyRunning>(&error)) {
    return {std::string(codes::kGameAlreadyRunning.name),
            fmt::format(codes::kGameAlreadyRunning.message, running->game_uid),
            "Close the running game before starting a new session.",
            "stop_instance",
            {{"game", running->game_uid}}};
  }
  // Left for ExecutableResolution, SpawnFailed and InvalidWorkingDirectory. The message embeds,
  // for example, ExecutableResolution(PermissionDenied).
  return {std::string(codes::kLaunchFailed.name),
          fmt::format(codes::kLaunchFailed.message, diagnostic_form(error)),
          "The game failed to start. Check if the game files are intact and try again.",
          "repair",
          {}};
}

}  // namespace kestro::launch
