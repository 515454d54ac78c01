#pragma once

// launch_game: one game instance for one account. Every refusal the player can act on is the
// compact JSON text of a LaunchIssue, which the UI parses; the rest are plain sentences.

#include <optional>
#include <string>
#include <string_view>

#include "core/catalog/game_use.hpp"
#include "core/json/codec.hpp"
#include "core/launch/commands/launch_services.hpp"
#include "core/launch/launcher_state.hpp"
#include "core/runtime/task.hpp"
#include "core/util/expected.hpp"

namespace kestro::catalog {
struct Game;
}  // namespace kestro::catalog

namespace kestro::launch {

inline constexpr std::string_view kLaunchCommandTarget = "kestro_launcher_lib::commands::launch";

struct LaunchGameResult {
  launch::RunningInstance instance;
  bool should_close_launcher = false;
  bool operator==(const LaunchGameResult&) const = default;
};
constexpr auto json_record(const LaunchGameResult*) {
  using R = LaunchGameResult;
  return json::record<R>("LaunchGameResult", json::field("instance", &R::instance),
                         json::field("shouldCloseLauncher", &R::should_close_launcher));
}

Task<Expected<LaunchGameResult, std::string>> launch_game(LaunchServices& services, std::string game_uid,
                                                          std::optional<std::string> account_id);

// ---- shared with the batch launch ----

// The game as the launch checks see it (a running or waiting download makes it busy); none when
// the list does not hold the uid.
std::optional<catalog::Game> find_launch_game(const LaunchServices& services, std::string_view game_uid);

// Shares the game with the other launches of it (GameUse::Running) for as long as the result is
// kept: a move, an uninstall or a repair of it is refused meanwhile. When one is under way the
// share is refused with its use, which held_by_other_work gives for the launch checks.
Expected<catalog::GameUseChecks::Claim, catalog::GameUse> share_for_launch(LaunchServices& services,
                                                                           std::string_view game_uid);
std::optional<catalog::GameUse> held_by_other_work(
    const Expected<catalog::GameUseChecks::Claim, catalog::GameUse>& in_play);

// After the account store's start-up load: prunes dead instances, then sets every stored account's
// in-use mark from the registry.
Task<void> refresh_accounts_in_use(LaunchServices& services);

// Clears the in-use mark after a failed launch, unless an instance of the account is registered
// (another launch of the same account got there first and still runs).
void release_after_failure(LaunchServices& services, const std::string& account_id);

// The nickname when the account has one, else the user name.
std::string account_display_name(const accounts::Account& account);

// Records game_launched for the game and account (after the activity store's load).
Task<void> record_game_launched(LaunchServices& services, const catalog::Game& game, const accounts::Account& account);

}  // namespace kestro::launch
