#pragma once

// The checks made before a game is started, without touching the network: the game is in a
// launchable state and its files are where its settings say. A failed check is a
// LaunchCheckError; the UI sees every refusal as a LaunchIssue with a stable code.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/account.hpp"
#include "core/catalog/game.hpp"
#include "core/catalog/game_use.hpp"
#include "core/json/codec.hpp"
#include "core/launch/launch_error.hpp"
#include "core/util/expected.hpp"

namespace kestro::gamefiles {
class DownloadManager;
}  // namespace kestro::gamefiles

namespace kestro::launch {

struct LaunchCheckError {
  enum class Kind : std::uint8_t {
    GameNotInstalled,
    GameBusy,
    MissingAccount,
    InstallPathMissing,
    InstallPathInvalid,
    ExecutableMissing,
    PermissionDenied,
  };
  Kind kind = Kind::GameNotInstalled;
  // Only for GameBusy: downloading, paused, updating or error...
  catalog::GameStatus status = catalog::GameStatus::NotInstalled;
  // ...or, when set, what else works in the game's folder (it is being moved, uninstalled or
  // repaired).
  std::optional<catalog::GameUse> use = std::nullopt;

  static LaunchCheckError busy(catalog::GameStatus s) { return {Kind::GameBusy, s, std::nullopt}; }
  // A game downloading is busy by its status; any other use by the use.
  static LaunchCheckError busy(catalog::GameUse u);
  bool operator==(const LaunchCheckError&) const = default;
};

// "InstallPathMissing", "GameBusy(Paused)", "GameBusy(Moving)": the form "Preflight failed: {}"
// quotes.
std::string check_error_debug_form(const LaunchCheckError& error);

// The issue the UI shows for a failed check (a busy game by its status, or by what else works in
// its folder).
LaunchIssue launch_error_details(const LaunchCheckError& error);

// The game list reports only whether and which version is installed. A download that runs for the
// game, or waits in the queue to be resumed, makes it busy: paused when paused or waiting,
// otherwise updating an installed game or downloading a new one.
void apply_download_state(catalog::Game& game, const gamefiles::DownloadManager& downloads);

// First failure wins: no account, busy (by its status, then by `held`: what else works in its
// folder, as the game's use checks answer it), not installed, install path (blank, unreadable, not
// a folder), then the user's own executable when one is set. The default executable is left to the
// launch itself.
Expected<void, LaunchCheckError> check_launch_preconditions(const catalog::Game& game,
                                                            std::optional<std::string_view> account_id,
                                                            std::optional<catalog::GameUse> held = std::nullopt);

// The names of ".hashes.json" and ".version.json" that the install folder lacks, in that order.
std::vector<std::string> check_version_files(std::string_view install_path);

struct PreflightResult {
  bool success = false;
  std::optional<LaunchIssue> error;
  std::optional<std::string> executable_path;
  std::vector<std::string> warnings;
  bool operator==(const PreflightResult&) const = default;
};
constexpr auto json_record(const PreflightResult*) {
  using R = PreflightResult;
  return json::record<R>(
      "PreflightResult", json::field("success", &R::success), json::field("error", &R::error).write_null(),
      json::field("executablePath", &R::executable_path).write_null(), json::field("warnings", &R::warnings));
}

// The checks of a launch without an account, then the executable the launch would start; with
// `check_files`, a warning "Missing file: {}" per missing version file. Reads the file system.
PreflightResult preflight(const catalog::Game& game, bool check_files,
                          std::optional<catalog::GameUse> held = std::nullopt);

// Why no account can be chosen for a launch.
enum class AccountChoiceError : std::uint8_t { NoAccounts, AccountNotFound, AccountInUse, NoAvailableAccount };
LaunchIssue account_choice_issue(AccountChoiceError error);

// The account to launch with, from the accounts of the game (exact uid), in stored order: the
// requested one (trimmed; blank counts as none), else the first selected one not in use, else the
// first one not in use.
Expected<accounts::Account, AccountChoiceError> choose_launch_account(const std::vector<accounts::Account>& accounts,
                                                                      std::string_view game_uid,
                                                                      std::optional<std::string_view> requested_id);

// The chosen account already has a running instance.
LaunchIssue account_running_issue(std::string_view username);

}  // namespace kestro::launch
