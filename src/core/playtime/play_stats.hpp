#pragma once

// Play statistics, the daily activity graph and the play badges, computed on demand from the
// completed sessions (endedAt set) that can have been played by the time of the computation
// (none in the future or longer than a week: implausible_play_session) and from the day totals
// older sessions were rolled into. A session counts wholly, with its stored duration, on the
// local day (and week, month) on which it started; local time is the computer's time zone (TZ
// honoured), days begin at local midnight and weeks on Monday. A day total counts as its
// sessions did; a badge earned within one is dated at the day's last end.
//
// Every computation takes the current time as an argument, read once by its command, so one
// answer never mixes two clock readings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/playtime/play_session.hpp"

namespace kestro::playtime {

// ---- local calendar ----

// A local calendar date as a day count since 1970-01-01 (of the proleptic Gregorian calendar).
using LocalDay = std::int32_t;

// The local date of an instant; none when the instant is beyond what the system's local-time
// conversion represents.
std::optional<LocalDay> local_day_of(std::int64_t unix_secs);
// The first instant of the local date: its midnight, or, when a clock change skips or repeats
// midnight, the earliest instant of that date.
std::int64_t local_day_midnight(LocalDay day);
// 0 for Monday ... 6 for Sunday.
int days_since_monday(LocalDay day);
// "%Y-%m-%d".
std::string format_local_day(LocalDay day);

std::int64_t local_day_start(std::int64_t now);
std::int64_t local_week_start(std::int64_t now);
std::int64_t local_month_start(std::int64_t now);
// The local date of the instant as "%Y-%m-%d"; empty when it has none.
std::string local_day_key(std::int64_t unix_secs);

// ---- statistics ----

struct PlayStats {
  std::uint64_t total_secs = 0;
  std::uint64_t today_secs = 0;
  std::uint64_t week_secs = 0;
  std::uint64_t month_secs = 0;
  std::uint64_t session_count = 0;
  std::uint64_t sessions_today = 0;
};

constexpr auto json_record(const PlayStats*) {
  using R = PlayStats;
  return json::record<R>("PlayStats", json::field("totalSecs", &R::total_secs),
                         json::field("todaySecs", &R::today_secs), json::field("weekSecs", &R::week_secs),
                         json::field("monthSecs", &R::month_secs), json::field("sessionCount", &R::session_count),
                         json::field("sessionsToday", &R::sessions_today));
}

struct GamePlayStats {
  std::string game_uid;
  std::uint64_t total_secs = 0;
  std::uint64_t today_secs = 0;
  std::uint64_t week_secs = 0;
  std::uint64_t month_secs = 0;
  std::uint64_t session_count = 0;
  std::uint64_t sessions_today = 0;
  std::optional<std::uint64_t> last_played_at;
  std::uint64_t last_session_duration_secs = 0;
};

constexpr auto json_record(const GamePlayStats*) {
  using R = GamePlayStats;
  return json::record<R>(
      "GamePlayStats", json::field("gameUid", &R::game_uid), json::field("totalSecs", &R::total_secs),
      json::field("todaySecs", &R::today_secs), json::field("weekSecs", &R::week_secs),
      json::field("monthSecs", &R::month_secs), json::field("sessionCount", &R::session_count),
      json::field("sessionsToday", &R::sessions_today), json::field("lastPlayedAt", &R::last_played_at),
      json::field("lastSessionDurationSecs", &R::last_session_duration_secs));
}

struct ExtendedPlayStats {
  std::uint64_t total_secs = 0;
  std::uint64_t today_secs = 0;
  std::uint64_t week_secs = 0;
  std::uint64_t month_secs = 0;
  std::uint64_t session_count = 0;
  std::uint64_t sessions_today = 0;
  std::uint64_t last_week_secs = 0;
  std::uint64_t sessions_last_week = 0;
  std::optional<std::string> most_played_game_uid;
  std::uint64_t most_played_game_secs = 0;
  std::uint32_t streak_days = 0;
  std::uint32_t longest_streak_days = 0;
};

constexpr auto json_record(const ExtendedPlayStats*) {
  using R = ExtendedPlayStats;
  return json::record<R>(
      "ExtendedPlayStats", json::field("totalSecs", &R::total_secs), json::field("todaySecs", &R::today_secs),
      json::field("weekSecs", &R::week_secs), json::field("monthSecs", &R::month_secs),
      json::field("sessionCount", &R::session_count), json::field("sessionsToday", &R::sessions_today),
      json::field("lastWeekSecs", &R::last_week_secs), json::field("sessionsLastWeek", &R::sessions_last_week),
      json::field("mostPlayedGameUid", &R::most_played_game_uid),
      json::field("mostPlayedGameSecs", &R::most_played_game_secs), json::field("streakDays", &R::streak_days),
      json::field("longestStreakDays", &R::longest_streak_days));
}

PlayStats total_play_stats(const PlayHistory& history, std::int64_t now);
GamePlayStats game_play_stats(const PlayHistory& history, const std::string& game_uid, std::int64_t now);
ExtendedPlayStats compute_play_stats(const PlayHistory& history, std::int64_t now);
// The same over single sessions alone.
PlayStats total_play_stats(const std::vector<PlaySession>& sessions, std::int64_t now);
GamePlayStats game_play_stats(const std::vector<PlaySession>& sessions, const std::string& game_uid, std::int64_t now);
ExtendedPlayStats compute_play_stats(const std::vector<PlaySession>& sessions, std::int64_t now);

// ---- graph and badges ----

inline constexpr std::uint32_t kDefaultGraphDays = 90;
// About ten years: a longer window would only make a huge answer.
inline constexpr std::uint32_t kMaxGraphDays = 3660;

struct ActivityGraphDay {
  std::string date;
  std::uint64_t total_secs = 0;
  std::uint32_t session_count = 0;
};

constexpr auto json_record(const ActivityGraphDay*) {
  using R = ActivityGraphDay;
  return json::record<R>("ActivityGraphDay", json::field("date", &R::date), json::field("totalSecs", &R::total_secs),
                         json::field("sessionCount", &R::session_count));
}

struct ActivityGraphResult {
  std::vector<ActivityGraphDay> days;
  std::uint64_t max_day_secs = 0;
  std::uint32_t total_days = 0;
};

constexpr auto json_record(const ActivityGraphResult*) {
  using R = ActivityGraphResult;
  return json::record<R>("ActivityGraphResult", json::field("days", &R::days),
                         json::field("maxDaySecs", &R::max_day_secs), json::field("totalDays", &R::total_days));
}

// One entry per local date of the window that ends today, oldest first; `days` is bounded by
// kMaxGraphDays.
ActivityGraphResult activity_graph(const PlayHistory& history, std::uint32_t days, std::int64_t now);
ActivityGraphResult activity_graph(const std::vector<PlaySession>& sessions, std::uint32_t days, std::int64_t now);

struct PlayBadge {
  std::string id;
  std::string name;
  std::string description;
  std::string icon;
  bool earned = false;
  double progress = 0;
  std::uint64_t current_value = 0;
  std::uint64_t target_value = 0;
  std::optional<std::uint64_t> earned_at;
};

constexpr auto json_record(const PlayBadge*) {
  using R = PlayBadge;
  return json::record<R>("PlayBadge", json::field("id", &R::id), json::field("name", &R::name),
                         json::field("description", &R::description), json::field("icon", &R::icon),
                         json::field("earned", &R::earned), json::field("progress", &R::progress),
                         json::field("currentValue", &R::current_value), json::field("targetValue", &R::target_value),
                         json::field("earnedAt", &R::earned_at));
}

// The 13 badges in table order, from the statistics and the sessions. A badge's earnedAt is the
// moment its threshold was crossed: the end of the session that brought the play time (sessions
// taken in order of start) or the count of sessions to it.
std::vector<PlayBadge> play_badges(const ExtendedPlayStats& stats, const PlayHistory& history, std::int64_t now);
std::vector<PlayBadge> play_badges(const ExtendedPlayStats& stats, const std::vector<PlaySession>& sessions,
                                   std::int64_t now);

}  // namespace kestro::playtime
