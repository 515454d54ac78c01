#pragma once

// The play-session store: one record per period a game instance ran, kept in memory and in
// "play_sessions.json" in the configuration folder (saved_list.hpp: atomic, serialised saves, a
// load latch that appends, saves and readers wait for). At most 1000 records: the append that
// makes the list longer sorts it newest first by start (equal starts keep their order) and drops
// the rest. A file of more loads whole and is cut at the next append. A file that cannot be read
// or parsed is renamed aside ("play_sessions.json.corrupt-<unix seconds>") at the load, before
// any save could replace it.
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

// "play_sessions.json".
struct PlaySessionsFile {
  std::uint32_t version = 1;
  std::vector<PlaySession> sessions;
};

constexpr auto json_record(const PlaySessionsFile*) {
  using R = PlaySessionsFile;
  return json::record<R>("PlaySessionsFile", json::field("version", &R::version).defaulted(),
                         json::field("sessions", &R::sessions));
}

class PlaySessionsState : public activity::SavedList<PlaySession> {
 public:
  static constexpr std::string_view kStateName = "PlaySessionsState";
};

// The configuration folder joined with "play_sessions.json", or "Config directory not found".
activity::StorePath play_sessions_path();

// A fresh id, not ended, duration 0.
PlaySession new_play_session(std::string game_uid, std::optional<std::string> account_id, std::uint64_t started_at);
// Sets the end and the duration: end minus start, 0 when the end comes first.
void end_play_session(PlaySession& session, std::uint64_t ended_at);

void apply_play_session_cap(std::vector<PlaySession>& sessions);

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
