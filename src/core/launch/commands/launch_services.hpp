#pragma once

// What the launch commands work with: the managed states they read and change, the instance
// launch behind a small interface (so the commands can be driven without starting processes),
// and the two ways out to the shell (UI events, the exit request).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/accounts/account.hpp"
#include "core/catalog/game.hpp"
#include "core/launch/launcher_state.hpp"
#include "core/runtime/task.hpp"
#include "core/util/expected.hpp"

namespace kestro::accounts {
class AccountsState;
}  // namespace kestro::accounts
namespace kestro::activity {
class ActivityEventsState;
}  // namespace kestro::activity
namespace kestro::catalog {
class RepoState;
}  // namespace kestro::catalog
namespace kestro::dispatch {
class Event;
}  // namespace kestro::dispatch
namespace kestro::gamefiles {
class DownloadManager;
}  // namespace kestro::gamefiles
namespace kestro::session {
class AuthSession;
}  // namespace kestro::session
namespace kestro::telemetry {
class TelemetryState;
}  // namespace kestro::telemetry

namespace kestro::launch {

inline constexpr std::uint64_t kHandshakeTimeoutSecs = 30;

// The running-instance side of a launch: pruning, the busy-account test and the start of one game
// process (which registers the instance and starts its monitors).
class InstanceGateway {
 public:
  virtual ~InstanceGateway() = default;
  // Drops registry entries whose process has ended; frees no account.
  virtual void prune_stale_instances() = 0;
  // Prunes, then whether a registered instance carries the account.
  virtual bool is_account_running(std::string_view account_id) = 0;
  virtual Task<Expected<launch::RunningInstance, launch::LaunchError>> launch_instance(
      std::optional<std::string> launcher_jwt, catalog::Game game, accounts::Account account,
      std::uint64_t handshake_timeout_secs) = 0;
};

struct LaunchServices {
  Runtime& runtime;
  catalog::RepoState& repo;
  accounts::AccountsState& accounts;
  launch::LauncherState& launcher;
  activity::ActivityEventsState& activity;
  const telemetry::TelemetryState& telemetry;
  InstanceGateway& instances;
  // None: nobody is signed in as far as the launch knows.
  const session::AuthSession* auth = nullptr;
  // None: no download makes a game busy.
  const gamefiles::DownloadManager* downloads = nullptr;
  // Sends a UI event; a failure is the sender's to drop.
  std::function<void(dispatch::Event event, std::string payload)> emit;
  // Asks the application to end with exit code 0.
  std::function<void()> request_exit;
};

}  // namespace kestro::launch
