#pragma once

// The moves of game folders under way: "game_moves.json" in the configuration folder records a
// move from before it touches the disk until it has ended, so that a move cut off (the launcher
// killed, the machine stopped) is known at the next start and finished or rolled back there,
// wherever its folders are.

#include <map>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "core/util/expected.hpp"
#include "core/util/io_error.hpp"

namespace kestro::catalog {

inline constexpr std::string_view kMoveJournalFileName = "game_moves.json";

struct RecordedMove {
  std::string from_path;  // the two paths as the move was asked for, trimmed: the stored install
  std::string to_path;    // path names the first until the move has put the game in place
  std::string from;       // the folders the move acts on, as the install guard resolved them
  std::string to;
  bool operator==(const RecordedMove&) const = default;
};
constexpr auto json_record(const RecordedMove*) {
  using R = RecordedMove;
  return json::record<R>("RecordedMove", json::field("fromPath", &R::from_path), json::field("toPath", &R::to_path),
                         json::field("from", &R::from), json::field("to", &R::to));
}

// The moves recorded, by game uid. An unreadable journal is set aside (with a warning) and
// counts as none; a missing configuration folder too.
std::map<std::string, RecordedMove> recorded_moves();

// Records the move of a game (one per game), written through to the disk before it answers.
Expected<void, util::IoError> record_game_move(std::string_view game_uid, const RecordedMove& move);

// Removes the game's record; a failure is logged, and the record is settled again at the next start.
void forget_game_move(std::string_view game_uid);

}  // namespace kestro::catalog
