#pragma once

// The moves of game folders under way: "game_moves.json" in the configuration folder records a
// move from before it touches the disk until it has ended, so that a move cut off (the launcher
// killed, the machine stopped) is known at the next start and finished or rolled back there,
// wherever its folders are. A move finished there that kept something at the old folder leaves
// that in the same file, in the same write that removes its record, until the game's next move
// (the page's retry, in whatever run it comes) has told the player.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalog/move_result.hpp"
#include "core/json/codec.hpp"
#include "core/util/expected.hpp"
#include "core/util/io_error.hpp"

namespace kestro::catalog {

inline constexpr std::string_view kMoveJournalFileName = "game_moves.json";

// A folder's identity as a record keeps it (util::FileId).
struct RecordedId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const RecordedId&) const = default;
};
constexpr auto json_record(const RecordedId*) {
  using R = RecordedId;
  return json::record<R>("RecordedId", json::field("dev", &R::dev), json::field("ino", &R::ino));
}

struct RecordedMove {
  std::string from_path;  // the two paths as the move was asked for, trimmed: the stored install
  std::string to_path;    // path names the first until the move has put the game in place
  std::string from;       // the folders the move acts on, as the install guard resolved them
  std::string to;
  // What settling a move cut off may prove the move made, and so remove (records written before
  // the moves kept these have none, and settling then removes nothing): the identity of the
  // game's folder when the move began (the destination has it once renamed there), the name
  // beside the destination that a copy is made under, unique to this move, and the identity of
  // the folder made there (the destination has it once the copy was put in place).
  std::optional<RecordedId> from_id{};
  std::optional<std::string> staging{};
  std::optional<RecordedId> staging_id{};
  // When the copy began, in seconds by the clock the file systems stamp files with
  // (file_clock_now): a file written near it may have been written again as it was copied, and
  // goes from either side only once its bytes are those of the other.
  std::optional<std::int64_t> copy_started{};
  bool operator==(const RecordedMove&) const = default;
};
constexpr auto json_record(const RecordedMove*) {
  using R = RecordedMove;
  return json::record<R>("RecordedMove", json::field("fromPath", &R::from_path), json::field("toPath", &R::to_path),
                         json::field("from", &R::from), json::field("to", &R::to), json::field("fromId", &R::from_id),
                         json::field("staging", &R::staging), json::field("stagingId", &R::staging_id),
                         json::field("copyStarted", &R::copy_started));
}

// The moves recorded, by game uid. Each record is read on its own: one that cannot be read is
// left out (with a warning; the file as it was is kept aside and written again without it), and
// the others stand. A journal that cannot be read at all is set aside (with a warning) and counts
// as none; a missing configuration folder too.
std::map<std::string, RecordedMove> recorded_moves();

// Records the move of a game (one per game), written through to the disk before it answers.
Expected<void, util::IoError> record_game_move(std::string_view game_uid, const RecordedMove& move);

// Removes the game's record; a failure is logged, and the record is settled again at the next start.
// With `left` (what a settling that finished the move kept at the old folder), keeps that in its
// stead, for take_left_at_old_folder; one per game, a later one replaces it.
void forget_game_move(std::string_view game_uid, std::optional<MoveResult> left = std::nullopt);

// What a settling kept at the old folder of the game's move, not yet told (none when there is none);
// the second takes it from the record. Its removal failing is logged: it is told again by the next
// move.
std::optional<MoveResult> left_at_old_folder(std::string_view game_uid);
std::optional<MoveResult> take_left_at_old_folder(std::string_view game_uid);

}  // namespace kestro::catalog
