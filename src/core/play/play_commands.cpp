/*
 * Answers a launch check for one game, looked up by uid in the catalogue. The coroutine works on
 * its own copy of the game, adds the state of downloads to it, then hands it to the runtime's
 * blocking call and awaits the result.
 */
#include "core/play/play_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/catalog/repo_state.hpp"
#include "core/dispatch/app.hpp"
#include "core/files/download_manager.hpp"
#include "core/launch/launch_checks.hpp"
#include "core/log/log.hpp"
#include "core/play/launch_game.hpp"

namespace kestro::play {

namespace {

Task<Expected<launch::PreflightResult, std::string>> preflight_check(std::string game_uid,
                                                                     std::optional<bool> check_files,
                                                                     catalog::RepoState& repo, dispatch::App& app) {
  KLOG_INFO(kLaunchCommandTarget, "Running preflight check for game {}", game_uid);
  std::optional<catalog::Game> game = catalog::find_game(repo, game_uid);
  if (!game) co_return unexpected(fmt::format("Game not found: {}", game_uid));
  // Without a download manager the game is checked as the catalogue gives it.
  if (const auto* downloads = app.try_state<files::DownloadManager>()) launch::apply_download_state(*game, *downloads);
  // The closure owns the game, so nothing in it refers to this frame; an absent checkFiles means
  // false.
  auto check = [g = std::move(*game), files = check_files.value_or(false)] { return launch::preflight(g, files); };
  co_return co_await app.runtime().blocking(std::move(check));
}

}  // namespace

void register_play_commands(dispatch::CommandTable& table) {
  table.add(dispatch::task_command("preflight_check", &preflight_check, dispatch::arg("gameUid"),
                                   dispatch::arg("checkFiles"), dispatch::state("repoState")));
}

}  // namespace kestro::play
