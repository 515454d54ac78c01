/*
 * Keeps the play history in memory and in one JSON file, trading old single sessions for per-day
 * totals as the list grows. A session is made open, given its end, then appended, which is where
 * the cap runs; saving is a separate call, so an append alone does not reach the disk. Appends and
 * saves first wait for the start-up load, whose ticket is finished once the history is in place or
 * the failure has been dealt with. Otherwise an early save could write a list that lacks the
 * stored sessions.
 */
#include "core/playtime/play_session.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>

#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/playtime/play_stats.hpp"
#include "core/settings/app_dirs.hpp"
#include "core/util/debug_text.hpp"
#include "core/util/env.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"

namespace kestro::playtime {

using activity::ListFileLoad;
using activity::read_list_file;
using activity::StorePath;
using activity::StoreSaves;

namespace {

// 1000 sessions take about 200 KB, ten years of day totals of a few games a few MB.
constexpr std::uint64_t kPlaySessionsFileMaxBytes = 64ull << 20;
constexpr std::string_view kPlaySessionsAsideTag = "corrupt";

using PlaySessionSaves = StoreSaves<PlayHistory>;

std::string play_sessions_file_text(const PlayHistory& history) {
  return json::to_pretty(PlaySessionsFile{1, history.sessions, history.days});
}

// Clamps at the largest value instead of wrapping. The room left, max - a, is compared first,
// since a + b itself could already have wrapped.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Widens the span to cover both totals and sums their counts. Both must belong to the same game,
// as game_uid is left untouched.
void add_to_total(PlayDayTotal& total, const PlayDayTotal& more) {
  total.started_at = std::min(total.started_at, more.started_at);
  total.ended_at = std::max(total.ended_at, more.ended_at);
  total.session_count = add_saturating(total.session_count, more.session_count);
  total.total_secs = add_saturating(total.total_secs, more.total_secs);
}

// A time for which no local day can be found counts as day 0.
LocalDay day_of(std::uint64_t unix_secs) { return local_day_of(static_cast<std::int64_t>(unix_secs)).value_or(0); }

// Adds the completed session to the total of its game and local day.
void roll_into_days(std::vector<PlayDayTotal>& days, const PlaySession& s) {
  // The end must be set, as ended_at is dereferenced unchecked; the cap filters out open sessions
  // before it calls this. A session counts wholly on the day it started, even if it ran past
  // midnight.
  const PlayDayTotal one{s.game_uid, s.started_at, *s.ended_at, 1, s.duration_secs};
  const LocalDay day = day_of(s.started_at);
  for (PlayDayTotal& total : days) {
    if (total.game_uid == s.game_uid && day_of(total.started_at) == day) {
      add_to_total(total, one);
      return;
    }
  }
  days.push_back(one);
}

// The totals of days long past become one per game, dated at the earliest of them: beyond any
// window the graph shows, they count in the totals and the most played game only.
void fold_old_days(std::vector<PlayDayTotal>& days, std::int64_t now) {
  // Counted in days: with today at 20000 the oldest day kept is 16340, and a total of day 16339 is
  // folded.
  const LocalDay oldest_kept = local_day_of(now).value_or(0) - kMaxKeptTotalDays;
  std::map<std::string, PlayDayTotal> folded;
  std::vector<PlayDayTotal> kept;
  for (PlayDayTotal& total : days) {
    if (day_of(total.started_at) >= oldest_kept) {
      kept.push_back(std::move(total));
      continue;
    }
    // The first old total of a game starts its fold and later ones merge into it. A total folded
    // earlier keeps its old start, so it merges again here instead of piling up.
    auto [it, added] = folded.try_emplace(total.game_uid, total);
    if (!added) add_to_total(it->second, total);
  }
  for (auto& [uid, total] : folded) kept.push_back(std::move(total));
  days = std::move(kept);
}

ListFileLoad<PlaySessionsFile> read_play_sessions_file() {
  return read_list_file<PlaySessionsFile>(&play_sessions_path, kPlaySessionsFileMaxBytes, kPlaySessionsAsideTag);
}

}  // namespace

StorePath play_sessions_path() {
  auto dir = settings::config_dir();
  if (!dir) return unexpected(persist::PersistError::config_dir_not_found());
  return *dir / "play_sessions.json";
}

PlaySession new_play_session(std::string game_uid, std::optional<std::string> account_id, std::uint64_t started_at) {
  return PlaySession{util::uuid_v4(), std::move(game_uid), std::move(account_id), started_at, std::nullopt, 0};
}

void end_play_session(PlaySession& session, std::uint64_t ended_at) {
  session.ended_at = ended_at;
  // An end before the start gives 0 rather than an unsigned wrap: 100 to 160 is 60, 160 to 100 is
  // 0.
  session.duration_secs = ended_at >= session.started_at ? ended_at - session.started_at : 0;
}

void apply_play_session_cap(PlayHistory& history, std::int64_t now) {
  std::vector<PlaySession>& sessions = history.sessions;
  // While the list fits, nothing is sorted, rolled or folded.
  if (sessions.size() <= kMaxPlaySessions) return;
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const PlaySession& a, const PlaySession& b) { return a.started_at > b.started_at; });
  // Each game's newest session stays single: its end and length are what the game's figures show.
  std::unordered_set<std::string> games;
  // Marks the games of the 1000 sessions that stay, so that an older session is kept for its
  // game's sake only when none of these is of that game.
  for (std::size_t i = 0; i < kMaxPlaySessions; ++i) games.insert(sessions[i].game_uid);
  // Moved out before the resize below destroys the tail.
  std::vector<PlaySession> older(std::make_move_iterator(sessions.begin() + kMaxPlaySessions),
                                 std::make_move_iterator(sessions.end()));
  sessions.resize(kMaxPlaySessions);
  for (PlaySession& s : older) {
    // The insertion succeeds for a game not met before, and as the list runs newest first, that is
    // its newest session. If the last two of 1002 sessions are completed, plausible ones of such a
    // game, the first stays single and the second is rolled, leaving 1001.
    if (games.insert(s.game_uid).second) {
      sessions.push_back(std::move(s));
    } else if (!s.ended_at || s.duration_secs > kMaxPlaySessionSecs) {
      // Never counted, at any time.
    } else if (implausible_play_session(s, now)) {
      // Played later than the clock reads (a clock set back for a while): kept single until it
      // reads right, when it is rolled like the others, rather than lost.
      sessions.push_back(std::move(s));
    } else {
      roll_into_days(history.days, s);
    }
  }
  // Folding puts the folded totals after the kept days, so the order by start has to be restored
  // afterwards.
  fold_old_days(history.days, now);
  std::stable_sort(history.days.begin(), history.days.end(),
                   [](const PlayDayTotal& a, const PlayDayTotal& b) { return a.started_at < b.started_at; });
}

std::optional<std::string_view> implausible_play_session(const PlaySession& session, std::int64_t now) {
  // A clock at or below 0 is taken as 0, since a negative number would turn huge in the cast. With
  // now at 1000 the latest second allowed is 1060, and a start at 1061 is refused.
  const std::uint64_t latest =
      now > 0 ? static_cast<std::uint64_t>(now) + kPlaySessionClockSlackSecs : kPlaySessionClockSlackSecs;
  if (session.started_at > latest) return "it starts in the future";
  if (session.ended_at && *session.ended_at > latest) return "it ends in the future";
  if (session.duration_secs > kMaxPlaySessionSecs) return "it lasts longer than 7 days";
  return std::nullopt;
}

Task<void> append_play_session(PlaySessionsState& state, PlaySession session) {
  co_await state.wait_loaded();
  // Read after the wait, so that the cap judges by the time of the append and not of the call.
  const std::int64_t now = util::unix_now_secs();
  state.write([&session, now](PlayHistory& history) {
    history.sessions.push_back(std::move(session));
    apply_play_session_cap(history, now);
  });
}

Task<Expected<void, persist::PersistError>> save_play_sessions(Runtime& rt, PlaySessionsState& state) {
  co_await state.wait_loaded();
  auto saved = co_await PlaySessionSaves::save(rt, state, &play_sessions_path, &play_sessions_file_text,
                                               kPlaySessionsFileMaxBytes);
  if (!saved) co_return unexpected(std::move(saved.error()));
  if (saved->written) {
    KLOG_DEBUG(kPlaySessionsTarget, "Saved {} play sessions to {}", saved->count,
               util::debug_quoted(saved->path.string()));
  }
  co_return Expected<void, persist::PersistError>{};
}

Task<void> load_play_sessions(Runtime& rt, PlaySessionsState& state, runtime::LoadLatch::Ticket ticket) {
  ListFileLoad<PlaySessionsFile> load = co_await rt.blocking(&read_play_sessions_file);
  if (load.error) {
    KLOG_WARN(kPlaySessionsStartTarget, "Failed to load play sessions from disk: {}", load.error->display());
    if (load.store.kept_aside) {
      KLOG_WARN(kPlaySessionsTarget, "Kept the unreadable play-session file {} aside as {}",
                util::debug_quoted(load.path->string()), util::debug_quoted(load.store.kept_aside->string()));
    }
    if (load.store.aside_error) {
      KLOG_ERROR(kPlaySessionsTarget,
                 "Could not move the unreadable play-session file {} aside ({}); it will not be saved over",
                 util::debug_quoted(load.path->string()), load.store.aside_error->text());
      // The unusable file is still at the store's path, so saving has to be held off or it would
      // be replaced.
      co_await PlaySessionSaves::leave_file_alone(state);
    }
  } else {
    std::size_t count = 0;
    // Neither a record nor an error means there is no file yet: the history stays empty and the
    // count is 0.
    if (load.store.record) {
      count = load.store.record->sessions.size();
      state.write([&load](PlayHistory& history) {
        history.sessions = std::move(load.store.record->sessions);
        history.days = std::move(load.store.record->daily_totals);
      });
    }
    KLOG_INFO(kPlaySessionsTarget, "Loaded {} play sessions from {}", count, util::debug_quoted(load.path->string()));
  }
  // Reached after a failed load too, as the appends, saves and readers waiting for the load would
  // otherwise stay held.
  ticket.finish();
}

std::string serialize_play_sessions(const std::vector<PlaySession>& sessions) { return json::to_compact(sessions); }

}  // namespace kestro::playtime
