#pragma once

// The launch plan of one game instance: the program, its argument list, working directory and
// the environment additions that tell the game where the launcher's RPC service listens, which
// session it belongs to, which server to join and its flash key. Also the RPC session record the
// launch registers for a game with a sign-in URL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/ordered_map.hpp"
#include "core/launch/launch_error.hpp"
#include "core/launch/launcher_state.hpp"
#include "core/util/expected.hpp"

namespace kestro::catalog {
struct Game;
struct ServerEntry;
}  // namespace kestro::catalog

namespace kestro::accounts {
struct Account;
}  // namespace kestro::accounts

namespace kestro::launch {

struct LaunchPlan {
  std::string executable_path;
  std::vector<std::string> arguments;
  // The install path exactly as stored (not trimmed).
  std::string working_directory;
  std::string instance_id;
  // Added to the launcher's own environment, replacing variables of the same name.
  json::OrderedMap<std::string> environment;
  bool operator==(const LaunchPlan&) const = default;
};
constexpr auto json_record(const LaunchPlan*) {
  using R = LaunchPlan;
  return json::record<R>("LaunchPlan", json::field("executablePath", &R::executable_path),
                         json::field("arguments", &R::arguments),
                         json::field("workingDirectory", &R::working_directory),
                         json::field("instanceId", &R::instance_id), json::field("environment", &R::environment));
}

// The text is present and not only white space.
bool has_text(const std::optional<std::string>& text) noexcept;

// The server named by the settings' selectedServer ("main" when unset), compared exactly; none
// when the game lists no such server.
const catalog::ServerEntry* selected_server(const catalog::Game& game);

// Appends "--host=" and "--serverPort=" of the selected server, when there is one.
void append_server_args(std::vector<std::string>& arguments, const catalog::Game& game);

Expected<LaunchPlan, LaunchError> build_launch_command(const catalog::Game& game, const accounts::Account& account,
                                                       std::uint16_t listener_port, const std::string& session_id,
                                                       std::uint32_t instance_number, const std::string& instance_id);

// The environment the game process starts with: the launcher's own (without its secrets), with
// the plan's additions replacing same-named variables and appended in their order; "NAME=value"
// entries ready for posix_spawn.
std::vector<std::string> process_environment(const LaunchPlan& plan);

// The argument list as it may be logged: the session and flash-key values replaced.
std::vector<std::string> logged_arguments(const std::vector<std::string>& arguments);

// The session a game with a sign-in URL may use over RPC, copied from the launch's records.
RpcSession make_rpc_session(const catalog::Game& game, const accounts::Account& account,
                            const std::optional<std::string>& launcher_jwt, const std::string& instance_id,
                            std::uint32_t instance_number);

}  // namespace kestro::launch
