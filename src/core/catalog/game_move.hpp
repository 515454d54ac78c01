#pragma once

// Moving a game's install folder to another place inside the install roots: a rename where the
// file system allows it, else a copy that becomes the destination only once it is complete.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalog/folder_tree.hpp"
#include "core/catalog/move_result.hpp"
#include "core/dispatch/rejection.hpp"
#include "core/runtime/runtime.hpp"
#include "core/settings/settings.hpp"
#include "core/util/expected.hpp"

namespace kestro::catalog {

class GameUseChecks;
class RepoState;

// What a move keeps up to date besides the folders: the game's stored install path.
struct MoveBookkeeping {
  // The game's stored install path now, trimmed (empty when there is none).
  std::function<std::string()> stored_path;
  // Points the stored install path at `to_path` when it names `from_path` (the paths as the move
  // was asked for). Called once the game is whole at the destination, before the source of a
  // copy is removed; answers why the path could not be saved, and the move then keeps its record,
  // so that the next start (or the next move of the game) points it again.
  std::function<Expected<void, std::string>(const std::string& from_path, const std::string& to_path)> repoint;
};

// Whether a stored path names `folder`, written the same way or with separators doubled or
// trailing.
bool names_folder(std::string_view stored, const std::string& folder);

// The catalogue's bookkeeping of a game: its stored install path in the list (or in its settings
// file while no list is loaded), changed in both, and then what else follows its folder
// (RepoState::folder_moved).
MoveBookkeeping catalogue_bookkeeping(RepoState& state, std::string game_uid);

// The file work of `move_game` once the settings are read, on the calling thread; answers the
// command's refusal: its text, and the code the page says it by ("MOVE_DESTINATION_EXISTS",
// "MOVE_SOURCE_CHANGED", "MOVE_GAME_IN_USE", "MOVE_NOT_GAME_FOLDER", "MOVE_INTO_SOURCE",
// "MOVE_PATH_REFUSED" for a path that is no folder inside an install location (or is or holds one),
// "MOVE_FAILED" for the file work's failures, and the codes of install_target_refusal for a
// destination that cannot take the game). Both paths are checked against the install roots and
// the move acts on the folders that were checked; the source must be the game's stored install
// path or hold its install records. A destination that is there is refused before anything else
// looks into it. Both folders pass the folder gate (folder_gate.hpp) for the move's time: the
// destination as a folder the game may have to itself, the source as the game's own (no other
// game's, named by no other game's records, holding no other game's folder), opened once without
// following a link. The source is renamed, or copied under a hidden name beside the destination
// (unique to the move) and renamed into place when complete, so a failure part way leaves the
// source whole and the destination free. What the copy took is then removed from the source
// while it is still as the copy found it (remove_proven): what was written there meanwhile stays,
// with the folders holding it, and the answer names it. The move is recorded (move_journal.hpp),
// with the identities that prove what it made, before it touches the disk and until it has ended;
// a recorded move of the game that was cut off is settled first (settle_recorded_moves), and an
// answer with nothing kept of its own names, once, what that settling (or one at a start, in this
// run or an earlier one) kept at the old folder when it finished the move (kept with the record of
// moves until then: take_left_at_old_folder). A move asked again once it is done (the game at the
// destination, which its stored path names, and the source gone, or holding only what the settling
// that finished the move kept there while that is not told) succeeds, with the paths first asked as
// with the stored one. The game is claimed in its use checks for the move's time: a game in use
// is refused, and no download, repair, uninstall or other move of it starts before the move ends.
Expected<MoveAnswer, dispatch::Rejection> move_game_folder(const settings::Settings& settings, RepoState& state,
                                                           std::string_view game_uid, const std::string& from_path,
                                                           const std::string& to_path, const MoveBookkeeping& books,
                                                           const TreeFaults* faults = nullptr);

// Settles the recorded moves (all of them, or the one of `only_game`) of the games it can claim
// in the use checks and whose folders it can claim at the folder gate (a game in use, under a move
// now, or whose folders another game's work holds, is left for later). Both folders are opened
// there, without following a link, and worked on through what was opened. Settling removes only
// what the record proves the move made, and leaves anything else where it is, saying so in the
// log: the copy begun under the hidden name the record gave it goes (only while empty when the
// record lacks its identity: a move records it before copying anything); a destination whose
// identity is the game folder's (renamed there, nothing at the source's name since) or the copy's
// (put in place) holds the game when its records name the game (or name no game, as the game's own
// records at the source do), and the stored path follows it; then what the destination holds
// alike goes from the source, but only while the source is the folder that was moved (its
// identity), is the game's (its records, or the stored path) and is all at the destination as it
// was copied, or the stored path names the destination already (the move was cut off as it
// removed the source: what changed there since stays, and the answer of the game's next move,
// in this run or a later one, names it, as the move would have); when the source changed since its copy and the stored path
// still names it, the copy at the destination goes instead: what its hash file lists and what the
// source holds alike. A destination the move did not make (the player's own folder, one made
// there after the record was written, another game's) and a record from before the moves recorded
// their folders' identities remove nothing. A record whose folders are no longer those the install
// roots lead to is dropped without touching them. Each record settled is removed; one whose file
// work failed is kept for the next start. `books_for` gives each game's bookkeeping.
void settle_recorded_moves(const settings::Settings& settings, RepoState& state,
                           const std::function<MoveBookkeeping(const std::string& game_uid)>& books_for,
                           std::optional<std::string_view> only_game = std::nullopt,
                           const TreeFaults* faults = nullptr);

// The same at start, with the settings read afresh, before the game list is loaded; on the
// blocking pool.
Task<void> settle_moves_at_start(Runtime& rt, RepoState& state);

// The command: the settings read afresh (the defaults, with a warning, when they cannot be), the
// file work on the blocking pool, and the game's stored install path, when it names the moved
// folder, changed to the destination before the source of a copy is removed.
Task<Expected<MoveAnswer, dispatch::Rejection>> move_game(Runtime& rt, RepoState& state, std::string game_uid,
                                                          std::string from_path, std::string to_path);

}  // namespace kestro::catalog
