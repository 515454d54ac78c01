#pragma once

// What can go wrong in a launch, in the two forms callers show: the diagnostic form of a
// `LaunchError` (written as the callers' texts quote it, variant and record names included), and
// the `LaunchIssue` the UI parses from an error text, with a stable code it switches on.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/codec.hpp"

namespace kestro::launch {

enum class RpcKind : std::uint8_t { Standard, Retro };

// "standard" / "retro": the word of the listener texts and events.
std::string_view kind_word(RpcKind kind) noexcept;
// "Standard" / "Retro": the value of the launch's own events and of diagnostic forms.
std::string_view kind_name(RpcKind kind) noexcept;
// Games of numeric id 1 speak the retro text protocol; every other game the standard one.
RpcKind rpc_kind_for_game(std::uint32_t game_id) noexcept;

// Why no program file was found for a game.
enum class ExecutableError : std::uint8_t { InstallPathMissing, ExecutableNotFound, PermissionDenied };
std::string_view executable_error_name(ExecutableError e) noexcept;

struct RpcStartError {
  RpcKind kind = RpcKind::Standard;
  std::uint16_t port = 0;  // the port that was asked for; 0 is "an available port"
  std::string message;
  bool operator==(const RpcStartError&) const = default;
};

struct RpcHandshakeError {
  std::string instance_id;
  std::uint64_t timeout_secs = 0;
  bool operator==(const RpcHandshakeError&) const = default;
};

struct GameAlreadyRunning {
  std::string game_uid;
  bool operator==(const GameAlreadyRunning&) const = default;
};

// The error of the instance launch and of the launch plan. The three text-carrying variants are
// distinct types so that the variant tells them apart.
struct ExecutableResolution {
  ExecutableError reason;
  bool operator==(const ExecutableResolution&) const = default;
};
struct SpawnFailed {
  std::string message;
  bool operator==(const SpawnFailed&) const = default;
};
struct InvalidWorkingDirectory {
  std::string message;
  bool operator==(const InvalidWorkingDirectory&) const = default;
};
struct RpcStartFailed {
  RpcStartError error;
  bool operator==(const RpcStartFailed&) const = default;
};
struct RpcHandshakeTimeout {
  RpcHandshakeError error;
  bool operator==(const RpcHandshakeTimeout&) const = default;
};

using LaunchError = std::variant<ExecutableResolution, SpawnFailed, InvalidWorkingDirectory, RpcStartFailed,
                                 RpcHandshakeTimeout, GameAlreadyRunning>;

// The diagnostic form, e.g. ExecutableResolution(ExecutableNotFound),
// SpawnFailed("Account a1 is already in use"),
// RpcStartFailed(RpcStartError { kind: Standard, port: 0, message: "..." }),
// GameAlreadyRunning { game_uid: "vizoz" }.
std::string diagnostic_form(const LaunchError& error);

// A launch refusal as the UI reads it: all four keys always written, suggestedAction as null
// when there is none. `params` (left out when empty) holds what the message fills in, so that the
// UI can say it in the player's language: "variant" names which of a code's messages it is.
struct LaunchIssue {
  std::string code;
  std::string message;
  std::string tip;
  std::optional<std::string> suggested_action;
  std::map<std::string, std::string> params;
  bool operator==(const LaunchIssue&) const = default;
};
constexpr auto json_record(const LaunchIssue*) {
  using R = LaunchIssue;
  return json::record<R>("LaunchIssue", json::field("code", &R::code), json::field("message", &R::message),
                         json::field("tip", &R::tip), json::field("suggestedAction", &R::suggested_action).write_null(),
                         json::field("params", &R::params).defaulted().omit_empty());
}

// The compact JSON text that an error answer carries.
std::string issue_text(const LaunchIssue& issue);

// The issue shown for a failed instance launch: RPC_START_FAILED, RPC_HANDSHAKE_TIMEOUT,
// GAME_ALREADY_RUNNING, and LAUNCH_FAILED (with the diagnostic form) for the rest.
LaunchIssue launch_error_issue(const LaunchError& error);

}  // namespace kestro::launch
