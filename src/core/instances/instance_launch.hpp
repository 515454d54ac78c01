#pragma once

// Starting one game instance for one account: the shared RPC listener of the game's kind, the
// instance's identifiers, the launch plan, its RPC session, the game's descriptor, the process,
// its registration and the two monitors that follow it.

#include <cstdint>
#include <optional>
#include <string>

#include "core/launch/launch_error.hpp"
#include "core/launch/launcher_state.hpp"
#include "core/runtime/task.hpp"
#include "core/util/expected.hpp"

namespace kestro::dispatch {
class App;
}  // namespace kestro::dispatch
namespace kestro::playtime {
class PlaySessionsState;
}  // namespace kestro::playtime
namespace kestro::accounts {
class AccountsState;
struct Account;
}  // namespace kestro::accounts
namespace kestro::catalog {
struct Game;
}  // namespace kestro::catalog

namespace kestro::instances {

class GameProcesses;

// What a launch and its monitors use. Everything named must outlive the runtime's tasks (the
// application's managed states do). app, play_sessions and accounts may be null: the steps that
// need them are then skipped.
struct InstanceContext {
  Runtime& runtime;
  launch::LauncherState& state;
  GameProcesses& processes;
  dispatch::App* app = nullptr;  // emits instance-exited and instance-timeout
  playtime::PlaySessionsState* play_sessions = nullptr;
  accounts::AccountsState* accounts = nullptr;
};

// The application's own states; none when LauncherState or GameProcesses is not managed.
std::optional<InstanceContext> instance_context(dispatch::App& app);

// Starts the game for the account and registers the instance. The caller has chosen the
// account, checked the preconditions and marked it in use; this never changes the mark.
// handshake_timeout_secs: the time the game has to complete its RPC handshake (0: unwatched).
Task<Expected<launch::RunningInstance, launch::LaunchError>> launch_game_instance(
    InstanceContext ctx, std::optional<std::string> launcher_session_token, catalog::Game game,
    accounts::Account account, std::uint64_t handshake_timeout_secs);

}  // namespace kestro::instances
