#pragma once

// Moving a game's install folder to another place inside the install roots: a rename where the
// file system allows it, else a copy that becomes the destination only once it is complete.

#include <functional>
#include <string>
#include <string_view>

#include "core/catalog/folder_tree.hpp"
#include "core/dispatch/rejection.hpp"
#include "core/runtime/runtime.hpp"
#include "core/settings/settings.hpp"
#include "core/util/expected.hpp"

namespace kestro::catalog {

class GameUseChecks;
class RepoState;

// The file work of `move_game` once the settings are read, on the calling thread; answers the
// command's refusal: its text, and the code the page says it by ("MOVE_DESTINATION_EXISTS",
// "MOVE_SOURCE_CHANGED", "MOVE_GAME_IN_USE", "MOVE_NOT_GAME_FOLDER", "MOVE_INTO_SOURCE",
// "MOVE_PATH_REFUSED" for a path that is no folder inside an install location (or is or holds one),
// "MOVE_FAILED" for the file work's failures). Both paths are checked against the install roots and the move acts on
// the folders that were checked; the source must be the game's stored install path
// (`stored_install_path`) or hold its install records. A copy is made beside the destination under a hidden name and
// renamed into place when complete, so a failure (or a crash) part way leaves the source whole
// and the destination free. A hidden record beside the destination names the source until it is
// removed, so that a move cut off after its copy was placed is finished by the next try of it.
// `moved` runs once the game is whole at the destination, before the source of a copy is removed.
// The game is claimed in `uses` for the move's time: a game in use is refused, and no download,
// repair or uninstall of it starts before the move ends.
Expected<void, dispatch::Rejection> move_game_folder(const settings::Settings& settings, GameUseChecks& uses,
                                                     std::string_view game_uid, const std::string& from_path,
                                                     const std::string& to_path, std::string_view stored_install_path,
                                                     const std::function<void()>& moved,
                                                     const TreeFaults* faults = nullptr);

// The command: the settings read afresh (the defaults, with a warning, when they cannot be), the
// file work on the blocking pool, and the game's stored install path, when it names the moved
// folder, changed to the destination before the source of a copy is removed.
Task<Expected<void, dispatch::Rejection>> move_game(Runtime& rt, RepoState& state, std::string game_uid,
                                                    std::string from_path, std::string to_path);

}  // namespace kestro::catalog
