#pragma once

// One game per folder. A folder that a download writes a game into (a new download, a repair, a
// resumed download) and the destination of a move are checked here, with the same answer for
// all of them: a game sharing its folder with another would take the other's files with it when
// it is uninstalled or moved, and one inside another's folder would be carried off by a move of
// the outer game. The folder gate (folder_gate.hpp) asks these rules under its lock, with the
// folders claimed for other games' work beside those the listed games hold.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dispatch/rejection.hpp"
#include "core/settings/settings.hpp"

namespace kestro::catalog {

class RepoState;

// A folder a game holds: a listed game's stored install path, resolved, while the folder is there
// (installed or not: an unfinished download leaves no records) and its records name no other game
// whose stored path names it too (a record alone hands a folder to no game), or while something
// works in it now (a download, a launch, a repair, ...); or a folder claimed for a game's work at
// the folder gate (folder_gate.hpp).
struct HeldFolder {
  std::string game_uid;
  std::string game_name;
  std::filesystem::path folder;
};

// The folders the games hold by their stored folders (RepoState::stored_folders: the listed
// games', or before the list the records read at start), but `game_uid`'s own, and every such
// game's name by its uid (a version record may name a game whose stored path is elsewhere).
struct OtherGames {
  std::vector<HeldFolder> folders;
  std::vector<std::pair<std::string, std::string>> names;
};
// Looks at the disk.
OtherGames other_games(const RepoState& state, std::string_view game_uid);

// Why the folder `shown` (as the caller names it; `resolved` is the form the install guard
// accepted) cannot take the files of `game_uid`, or none when it can:
//   FOLDER_IS_LOCATION      it is an install location, or holds one;
//   FOLDER_OF_ANOTHER_GAME  another game holds it, or its version record names another game:
//                           "{shown} is already the folder of {game}";
//   FOLDER_INSIDE_GAME      it lies inside a folder holding a game's install records (below its
//                           install location) or inside a folder another game holds;
//   FOLDER_HOLDS_GAME       a folder another game holds lies inside it.
// Looks at the disk; run it on the blocking pool.
std::optional<dispatch::Rejection> install_target_refusal(const OtherGames& others, const settings::Settings& settings,
                                                          std::string_view game_uid,
                                                          const std::filesystem::path& resolved,
                                                          std::string_view shown);

}  // namespace kestro::catalog
