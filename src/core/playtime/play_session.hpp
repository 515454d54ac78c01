#pragma once

// The play-session store: one record per period a game instance ran, kept in memory and in
// "play_sessions.json" in the configuration folder (saved_list.hpp: atomic, serialised saves, a
// load latch that appends, saves and readers wait for). At most 1000 single records, plus the
// newest of each game: the append that makes the list longer sorts it newest first by start
// (equal starts keep their order), and the older sessions are not dropped but rolled into
// per-day, per-game totals kept beside them ("dailyTotals"), so that every total, the graph and
// the streaks stay exact for years of play while the file stays small. Totals older than the
// graph's longest window (3660 days) are folded into one per game. A file of more sessions loads
// whole and is rolled up at the next append. A file that cannot be read or parsed is renamed
// aside ("play_sessions.json.corrupt-<unix seconds>") at the load, before any save could replace
// it.
//
// Writers (the instance exit monitor, record_play_session) make a record with new_play_session,
// close it with end_play_session, then append_play_session and save_play_sessions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/activity/saved_list.hpp"
#include "core/json/codec.hpp"
#include "core/persist/persist_error.hpp"
#include "core/runtime/load_latch.hpp"
#include "core/runtime/task.hpp"
#include "core/util/expected.hpp"

namespace kestro::playtime {

inline constexpr std::string_view kPlaySessionsTarget = "kestro_launcher_lib::services::play_sessions";
// The failed start-up load is reported by the start-up code's own target.
inline constexpr std::string_view kPlaySessionsStartTarget = "kestro_launcher_lib";
inline constexpr std::size_t kMaxPlaySessions = 1000;
// A game left running for a week is already rare; a longer session comes from a clock jump or a
// made-up record, and one such record would swamp every figure.
inline constexpr std::uint64_t kMaxPlaySessionSecs = 7 * 24 * 3600;
// How far past the launcher's clock a session may end: the page reads the same clock and may
// round up.
inline constexpr std::uint64_t kPlaySessionClockSlackSecs = 60;

struct PlaySession {
  std::string id;
  std::string game_uid;
  std::optional<std::string> account_id;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> ended_at;  // set: a completed session
  std::uint64_t duration_secs = 0;        // as stored; never recomputed
};

constexpr auto json_record(const PlaySession*) {
  using R = PlaySession;
  return json::record<R>("PlaySession", json::field("id", &R::id), json::field("gameUid", &R::game_uid),
                         json::field("accountId", &R::account_id).write_null(),
                         json::field("startedAt", &R::started_at), json::field("endedAt", &R::ended_at).omit_null(),
                         json::field("durationSecs", &R::duration_secs));
}

// The completed sessions of one game that started on one local day, once they left the list of
// single sessions.
struct PlayDayTotal {
  std::string game_uid;
  std::uint64_t started_at = 0;  // the earliest start, on that day
  std::uint64_t ended_at = 0;    // the latest end
  std::uint64_t session_count = 0;
  std::uint64_t total_secs = 0;
  bool operator==(const PlayDayTotal&) const = default;
};

constexpr auto json_record(const PlayDayTotal*) {
  using R = PlayDayTotal;
  return json::record<R>("PlayDayTotal", json::field("gameUid", &R::game_uid), json::field("startedAt", &R::started_at),
                         json::field("endedAt", &R::ended_at), json::field("sessionCount", &R::session_count),
                         json::field("totalSecs", &R::total_secs));
}

// What the store keeps: the single sessions in stored order and the day totals by start.
struct PlayHistory {
  std::vector<PlaySession> sessions;
  std::vector<PlayDayTotal> days;
  // What a save counts.
  std::size_t size() const noexcept { return sessions.size(); }
};

// "play_sessions.json". The day totals are left out while there are none, so that a history of
// up to 1000 sessions is written exactly as before.
struct PlaySessionsFile {
  std::uint32_t version = 1;
  std::vector<PlaySession> sessions;
  std::vector<PlayDayTotal> daily_totals;
};

constexpr auto json_record(const PlaySessionsFile*) {
  using R = PlaySessionsFile;
  return json::record<R>("PlaySessionsFile", json::field("version", &R::version).defaulted(),
                         json::field("sessions", &R::sessions),
                         json::field("dailyTotals", &R::daily_totals).defaulted().omit_empty());
}

class PlaySessionsState : public activity::SavedStore<PlayHistory> {
 public:
  static constexpr std::string_view kStateName = "PlaySessionsState";
};

// The configuration folder joined with "play_sessions.json", or "Config directory not found".
activity::StorePath play_sessions_path();

// A fresh id, not ended, duration 0.
PlaySession new_play_session(std::string game_uid, std::optional<std::string> account_id, std::uint64_t started_at);
// Sets the end and the duration: end minus start, 0 when the end comes first.
void end_play_session(PlaySession& session, std::uint64_t ended_at);

// Keeps the 1000 newest single sessions and the newest of each game; rolls the others into the
// day totals (an open session or one longer than 7 days goes, as no figure counts it; one later
// than `now`, read from a clock set back, stays single until the clock passes it) and
// folds the totals older than kMaxKeptTotalDays before `now` into one per game.
void apply_play_session_cap(PlayHistory& history, std::int64_t now);
// Day totals are kept one per day for this long; older ones are folded.
inline constexpr std::int32_t kMaxKeptTotalDays = 3660;

// Why the completed session cannot have been played by `now` (Unix seconds): "it starts in the
// future", "it ends in the future" or "it lasts longer than 7 days"; none when it can.
// record_play_session refuses such a session and the statistics leave it out.
std::optional<std::string_view> implausible_play_session(const PlaySession& session, std::int64_t now);

// Adds the record after the start-up load and applies the cap; memory only.
Task<void> append_play_session(PlaySessionsState& state, PlaySession session);
// Writes the file from the list as it stands, after the load and any save under way.
Task<Expected<void, persist::PersistError>> save_play_sessions(Runtime& rt, PlaySessionsState& state);

// The start-up load (a missing file: none; an unusable one: WARN "Failed to load play sessions
// from disk: {}", kept aside). The ticket is let go at the end.
Task<void> load_play_sessions(Runtime& rt, PlaySessionsState& state, runtime::LoadLatch::Ticket ticket);

// The compact JSON array the commands answer.
std::string serialize_play_sessions(const std::vector<PlaySession>& sessions);

}  // namespace kestro::playtime
