/*
 * Turns completed play sessions and per-day totals into sums, streaks, a daily graph and badges.
 * Both inputs are first flattened into one list of played items, day totals ahead of single
 * sessions, so each figure is computed by the same code whichever source it comes from. The items
 * are then placed on local calendar dates, which are plain day numbers, with midnights looked up
 * through the system's time zone. Badges take their progress from statistics computed beforehand
 * and walk the played items only to date the moment a threshold was reached. Nothing is kept
 * between calls: the caller passes in the clock reading and the history.
 */
#include "core/playtime/play_stats.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace kestro::playtime {

namespace {

namespace chr = std::chrono;

// std::tm counts years from 1900 and months from 0, hence the two offsets. Only the date fields
// are used: tm_year 70, tm_mon 0, tm_mday 2 is 1970-01-02 and gives day 1.
LocalDay day_of_tm(const std::tm& tm) {
  const chr::year_month_day ymd{chr::year{tm.tm_year + 1900}, chr::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                chr::day{static_cast<unsigned>(tm.tm_mday)}};
  return static_cast<LocalDay>(chr::sys_days{ymd}.time_since_epoch().count());
}

chr::year_month_day civil(LocalDay day) { return chr::year_month_day{chr::sys_days{chr::days{day}}}; }

LocalDay day_of_civil(const chr::year_month_day& ymd) {
  return static_cast<LocalDay>(chr::sys_days{ymd}.time_since_epoch().count());
}

// Sums saturate: a duration from an edited file must not wrap a total round to a small number.
std::uint64_t add_secs(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left above `a` rather than adding first, since the unsigned sum
  // would already have wrapped by the time it could be tested.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Start times are unsigned; a bound before 1970 lets every session through.
bool at_or_after(std::uint64_t started_at, std::int64_t bound) {
  // The sign test has to come first: a negative bound cast to unsigned would become a huge number
  // and shut out every session.
  return bound <= 0 || started_at >= static_cast<std::uint64_t>(bound);
}

// Something that was played: a completed session, or the total of one day's sessions of a game.
struct Played {
  // Not owned: points into the session or day total the item was made from, so that history must
  // outlive the list.
  const std::string* game_uid;
  std::uint64_t started_at;
  std::uint64_t ended_at;
  std::uint64_t secs;
  // 1 for a single session; a day total carries the number of sessions rolled into it.
  std::uint64_t count;
};

std::optional<LocalDay> played_day(const Played& p) { return local_day_of(static_cast<std::int64_t>(p.started_at)); }

// An instant without a local date falls back to day 0, 1970-01-01, so the callers have a date to
// work with.
LocalDay today_of(std::int64_t now) { return local_day_of(now).value_or(0); }

// Starts of the current local day, week and month as Unix seconds. They have no matching ends, so
// an item counts from the bound onwards.
struct PeriodBounds {
  std::int64_t today;
  std::int64_t week;
  std::int64_t month;
};

PeriodBounds period_bounds(std::int64_t now) {
  return {local_day_start(now), local_week_start(now), local_month_start(now)};
}

// The common core: sums over what was played.
template <class Stats>
void add_period_sums(Stats& stats, const Played& p, const PeriodBounds& b) {
  const std::uint64_t d = p.secs;
  stats.total_secs = add_secs(stats.total_secs, d);
  stats.session_count = add_secs(stats.session_count, p.count);
  // The periods are tested independently because they overlap: an item from today also belongs to
  // the week and the month.
  if (at_or_after(p.started_at, b.today)) {
    stats.today_secs = add_secs(stats.today_secs, d);
    stats.sessions_today = add_secs(stats.sessions_today, p.count);
  }
  // Week and month do not contain one another. On the 2nd of a month the week may have begun in
  // the month before, so an item can count for the week and not for the month.
  if (at_or_after(p.started_at, b.week)) stats.week_secs = add_secs(stats.week_secs, d);
  if (at_or_after(p.started_at, b.month)) stats.month_secs = add_secs(stats.month_secs, d);
}

// The sessions every figure counts: completed, and possibly played by `now`.
bool counted(const PlaySession& s, std::int64_t now) {
  // An open session has no end and is left out here, which is also what lets played_of read
  // `ended_at` without a further check.
  return s.ended_at.has_value() && !implausible_play_session(s, now);
}

// The day totals (older than every single session but a game's newest) first, then the sessions
// every figure counts, in stored order. The totals were checked when their sessions were rolled
// into them.
std::vector<Played> played_of(const std::vector<PlaySession>& sessions, const std::vector<PlayDayTotal>& days,
                              std::int64_t now) {
  std::vector<Played> out;
  out.reserve(days.size() + sessions.size());
  for (const PlayDayTotal& d : days) {
    out.push_back({&d.game_uid, d.started_at, d.ended_at, d.total_secs, d.session_count});
  }
  for (const PlaySession& s : sessions) {
    if (counted(s, now)) out.push_back({&s.game_uid, s.started_at, *s.ended_at, s.duration_secs, 1});
  }
  return out;
}

// Stands in for the day totals in the overloads that take sessions alone, so they run through the
// same code as a full history.
const std::vector<PlayDayTotal> kNoDays;

struct Streaks {
  std::uint32_t current = 0;
  std::uint32_t longest = 0;
};

// Takes the dates in any order and with repeats. Played days 5, 6, 7 and 10 with today 11 give a
// longest streak of 3 and a current one of 1.
Streaks streaks(std::vector<LocalDay> played, LocalDay today) {
  Streaks out;
  std::sort(played.begin(), played.end());
  // Several sessions on one date must count once; a repeat left in would look like a gap and end
  // the run.
  played.erase(std::unique(played.begin(), played.end()), played.end());
  if (played.empty()) return out;
  std::uint32_t run = 1;
  for (std::size_t i = 1; i < played.size(); ++i) {
    if (played[i] == played[i - 1] + 1) {
      ++run;
    } else {
      out.longest = std::max(out.longest, run);
      run = 1;
    }
  }
  // The loop records a run only when a gap follows it, so the one reaching the last played day is
  // recorded here.
  out.longest = std::max(out.longest, run);
  const LocalDay latest = played.back();
  // A streak survives until a whole day is missed: having last played yesterday still counts, as
  // today is not over. Otherwise the current streak stays 0.
  if (latest != today && latest != today - 1) return out;
  out.current = 1;
  for (std::size_t i = played.size() - 1; i > 0 && played[i - 1] == played[i] - 1; --i) ++out.current;
  return out;
}

}  // namespace

// ---- local calendar ----

std::optional<LocalDay> local_day_of(std::int64_t unix_secs) {
  const std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  // The conversion fails when the year does not fit in std::tm. localtime_r fills the caller's own
  // buffer, so concurrent calls do not overwrite each other's result.
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  return day_of_tm(tm);
}

std::int64_t local_day_midnight(LocalDay day) {
  const chr::year_month_day ymd = civil(day);
  const auto midnight_tm = [&ymd](int isdst) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    tm.tm_isdst = isdst;
    return tm;
  };
  // 00:00 read as standard time and as summer time; of the instants that fall on the date, the
  // earliest is its first instant (the earlier of a repeated midnight, or the end of a skipped
  // one).
  std::optional<std::int64_t> first;
  for (int isdst : {0, 1, -1}) {
    // A fresh value for each try, because mktime normalises its argument in place, the summer-time
    // flag included.
    std::tm tm = midnight_tm(isdst);
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    // With a flag that does not apply on that date mktime shifts the time, which can land on the
    // previous day, such as 23:00. Such a result is no instant of this date.
    if (local_day_of(t) != day) continue;
    if (!first || t < *first) first = t;
  }
  if (first) return *first;
  // No reading fell on the date, as when a zone change skips it whole, so the system's own choice
  // for that midnight is returned as it comes.
  std::tm tm = midnight_tm(-1);
  return std::mktime(&tm);
}

// Day 0 gives (0 + 7 + 3) % 7 = 3, Thursday. The added 7 keeps dates before 1970 in range, where %
// yields a negative remainder: day -1 gives (-1 + 10) % 7 = 2, Wednesday.
int days_since_monday(LocalDay day) {
  // 1970-01-01 was a Thursday.
  return static_cast<int>(((static_cast<std::int64_t>(day) % 7) + 7 + 3) % 7);
}

std::string format_local_day(LocalDay day) {
  const chr::year_month_day ymd = civil(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::int64_t local_day_start(std::int64_t now) { return local_day_midnight(today_of(now)); }

// Steps back in dates, not in multiples of 86400 seconds, as a clock change within the week makes
// one of its days shorter or longer.
std::int64_t local_week_start(std::int64_t now) {
  const LocalDay today = today_of(now);
  return local_day_midnight(today - days_since_monday(today));
}

std::int64_t local_month_start(std::int64_t now) {
  const chr::year_month_day ymd = civil(today_of(now));
  return local_day_midnight(day_of_civil(ymd.year() / ymd.month() / chr::day{1}));
}

std::string local_day_key(std::int64_t unix_secs) {
  const auto day = local_day_of(unix_secs);
  return day ? format_local_day(*day) : std::string();
}

// ---- statistics ----

namespace {

PlayStats total_stats(const std::vector<Played>& played, std::int64_t now) {
  const PeriodBounds bounds = period_bounds(now);
  PlayStats stats;
  for (const Played& p : played) add_period_sums(stats, p, bounds);
  return stats;
}

GamePlayStats game_stats(const std::vector<Played>& played, const std::string& game_uid, std::int64_t now) {
  const PeriodBounds bounds = period_bounds(now);
  GamePlayStats stats;
  stats.game_uid = game_uid;
  const Played* last = nullptr;
  for (const Played& p : played) {
    if (*p.game_uid != game_uid) continue;
    add_period_sums(stats, p, bounds);
    // Keeps the item with the latest start; on equal starts the later one in the list wins, so a
    // single session is preferred to a day total.
    if (!last || p.started_at >= last->started_at) last = &p;
  }
  if (last) {
    stats.last_played_at = last->ended_at;
    stats.last_session_duration_secs = last->secs;
  }
  return stats;
}

ExtendedPlayStats extended_stats(const std::vector<Played>& played, std::int64_t now) {
  const PeriodBounds bounds = period_bounds(now);
  const LocalDay today = today_of(now);
  // Last week's Monday: on a Wednesday, two days after Monday, it lies 9 days back.
  const std::int64_t last_week_start = local_day_midnight(today - days_since_monday(today) - 7);
  const std::int64_t last_week_end = bounds.week;

  ExtendedPlayStats stats;
  // The vector keeps games in the order they first appear and the map only finds their slot.
  // Looping over the map instead would make ties depend on hash order.
  std::vector<std::pair<const std::string*, std::uint64_t>> per_game;
  std::unordered_map<std::string_view, std::size_t> game_index;
  std::vector<LocalDay> days;
  for (const Played& p : played) {
    add_period_sums(stats, p, bounds);
    // Half-open range: an item starting exactly at this week's first instant belongs to this week
    // alone.
    if (at_or_after(p.started_at, last_week_start) && !at_or_after(p.started_at, last_week_end)) {
      stats.last_week_secs = add_secs(stats.last_week_secs, p.secs);
      stats.sessions_last_week = add_secs(stats.sessions_last_week, p.count);
    }
    // The current size is the index the game will get if it is new; for a known game try_emplace
    // leaves the stored index as it is.
    auto [it, added] = game_index.try_emplace(*p.game_uid, per_game.size());
    if (added) per_game.emplace_back(p.game_uid, 0);
    per_game[it->second].second = add_secs(per_game[it->second].second, p.secs);
    if (auto day = played_day(p)) days.push_back(*day);
  }
  // Of games with the same greatest time, the first one played in stored order.
  for (const auto& [uid, secs] : per_game) {
    // The first test lets a game be chosen even when its time is 0; the strict comparison keeps
    // the earlier game on a tie.
    if (!stats.most_played_game_uid || secs > stats.most_played_game_secs) {
      stats.most_played_game_uid = *uid;
      stats.most_played_game_secs = secs;
    }
  }
  const Streaks st = streaks(std::move(days), today);
  stats.streak_days = st.current;
  stats.longest_streak_days = st.longest;
  return stats;
}

}  // namespace

PlayStats total_play_stats(const PlayHistory& history, std::int64_t now) {
  return total_stats(played_of(history.sessions, history.days, now), now);
}
PlayStats total_play_stats(const std::vector<PlaySession>& sessions, std::int64_t now) {
  return total_stats(played_of(sessions, kNoDays, now), now);
}

GamePlayStats game_play_stats(const PlayHistory& history, const std::string& game_uid, std::int64_t now) {
  return game_stats(played_of(history.sessions, history.days, now), game_uid, now);
}
GamePlayStats game_play_stats(const std::vector<PlaySession>& sessions, const std::string& game_uid, std::int64_t now) {
  return game_stats(played_of(sessions, kNoDays, now), game_uid, now);
}

ExtendedPlayStats compute_play_stats(const PlayHistory& history, std::int64_t now) {
  return extended_stats(played_of(history.sessions, history.days, now), now);
}
ExtendedPlayStats compute_play_stats(const std::vector<PlaySession>& sessions, std::int64_t now) {
  return extended_stats(played_of(sessions, kNoDays, now), now);
}

// ---- graph ----

namespace {

ActivityGraphResult graph(const std::vector<Played>& played, std::uint32_t days, std::int64_t now) {
  // Clamped before anything is sized by it; `total_days` then reports the clamped window, not the
  // one asked for.
  days = std::min(days, kMaxGraphDays);
  ActivityGraphResult out;
  out.total_days = days;
  // Must return before `days - 1` below, which would wrap for an unsigned 0.
  if (days == 0) return out;
  const LocalDay today = today_of(now);
  // Today is part of the window: 90 days run from today - 89 to today.
  const LocalDay first = today - static_cast<LocalDay>(days - 1);
  const std::int64_t cutoff = local_day_midnight(first);
  out.days.resize(days);
  for (const Played& p : played) {
    // Drops older items by a plain comparison, sparing them the local-time conversion.
    if (!at_or_after(p.started_at, cutoff)) continue;
    const auto day = played_day(p);
    // Still needed after the cutoff, which lets everything through when it is not after 1970: this
    // check keeps the index below inside `out.days`.
    if (!day || *day < first || *day > today) continue;
    ActivityGraphDay& entry = out.days[static_cast<std::size_t>(*day - first)];
    entry.total_secs = add_secs(entry.total_secs, p.secs);
    const std::uint64_t count = std::uint64_t{entry.session_count} + p.count;
    // The entry's count has 32 bits, so the sum is formed in 64 and held at the maximum instead of
    // being cut off.
    entry.session_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
  }
  // Runs over the whole window, so days without play also get their date, with zero sums.
  for (std::uint32_t i = 0; i < days; ++i) {
    ActivityGraphDay& entry = out.days[i];
    entry.date = format_local_day(first + static_cast<LocalDay>(i));
    out.max_day_secs = std::max(out.max_day_secs, entry.total_secs);
  }
  return out;
}

}  // namespace

ActivityGraphResult activity_graph(const PlayHistory& history, std::uint32_t days, std::int64_t now) {
  return graph(played_of(history.sessions, history.days, now), days, now);
}
ActivityGraphResult activity_graph(const std::vector<PlaySession>& sessions, std::uint32_t days, std::int64_t now) {
  return graph(played_of(sessions, kNoDays, now), days, now);
}

// ---- badges ----

namespace {

enum class BadgeFamily { Hours, Sessions, Streak };

struct BadgeRow {
  BadgeFamily family;
  std::uint64_t threshold;
  std::string_view name;
  std::string_view description;
  std::string_view icon;
};

// Row order is the order of the answer, and family and threshold make up the badge's id, so
// changing a threshold changes the id as well. The array size must follow the number of rows: one
// row too few leaves a zeroed entry, whose threshold of 0 would be divided by.
constexpr std::array<BadgeRow, 13> kBadges{{
    {BadgeFamily::Hours, 1, "First Hour", "Play for 1 hour total", "clock"},
    {BadgeFamily::Hours, 10, "Dedicated Player", "Play for 10 hours total", "clock"},
    {BadgeFamily::Hours, 50, "Veteran", "Play for 50 hours total", "medal"},
    {BadgeFamily::Hours, 100, "Centurion", "Play for 100 hours total", "trophy"},
    {BadgeFamily::Hours, 500, "Legend", "Play for 500 hours total", "crown"},
    {BadgeFamily::Sessions, 10, "Getting Started", "Complete 10 gaming sessions", "play"},
    {BadgeFamily::Sessions, 50, "Regular", "Complete 50 gaming sessions", "play"},
    {BadgeFamily::Sessions, 100, "Frequent Flyer", "Complete 100 gaming sessions", "zap"},
    {BadgeFamily::Sessions, 500, "Session Master", "Complete 500 gaming sessions", "star"},
    {BadgeFamily::Streak, 3, "Warming Up", "Play for 3 consecutive days", "flame"},
    {BadgeFamily::Streak, 7, "Week Warrior", "Play for 7 consecutive days", "flame"},
    {BadgeFamily::Streak, 14, "Fortnight", "Play for 14 consecutive days", "fire"},
    {BadgeFamily::Streak, 30, "Monthly Master", "Play for 30 consecutive days", "fire"},
}};

// Progress from 0 to 1, which stays at 1 past the target. The divisor must not be 0.
double capped_ratio(std::uint64_t value, std::uint64_t divisor) {
  return std::min(static_cast<double>(value) / static_cast<double>(divisor), 1.0);
}

}  // namespace

namespace {

// `stats` must come from the same history and clock reading as `played`: it decides whether a
// badge is earned, while `played` only supplies the date. `played` is taken by value because it is
// sorted here.
std::vector<PlayBadge> badges(const ExtendedPlayStats& stats, std::vector<Played> played) {
  std::stable_sort(played.begin(), played.end(),
                   [](const Played& a, const Played& b) { return a.started_at < b.started_at; });
  // The count of sessions reached N when the N-th of them ended (games of several accounts run
  // side by side, so the order of ends is not that of starts); a day total's sessions count as
  // ended at its last end.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ends;  // end, sessions
  ends.reserve(played.size());
  for (const Played& p : played) ends.emplace_back(p.ended_at, p.count);
  std::sort(ends.begin(), ends.end());
  // With ends 100, 200 and 300 holding 1, 5 and 1 sessions, the 3rd session is dated 200, where
  // the running count goes from 1 to 6. Gives none when there are fewer than `n` sessions.
  const auto nth_end = [&ends](std::uint64_t n) -> std::optional<std::uint64_t> {
    std::uint64_t seen = 0;
    for (const auto& [end, count] : ends) {
      seen = add_secs(seen, count);
      if (seen >= n) return end;
    }
    return std::nullopt;
  };

  std::vector<PlayBadge> out;
  out.reserve(kBadges.size());
  for (const BadgeRow& row : kBadges) {
    PlayBadge b;
    b.name = row.name;
    b.description = row.description;
    b.icon = row.icon;
    b.target_value = row.threshold;
    switch (row.family) {
      case BadgeFamily::Hours: {
        b.id = fmt::format("hours_{}", row.threshold);
        const std::uint64_t target_secs = row.threshold * 3600;
        b.progress = capped_ratio(stats.total_secs, target_secs);
        // Whole hours, rounded down, while progress uses seconds: 9000 seconds towards 10 hours
        // show as 2 hours and a progress of 0.25.
        b.current_value = stats.total_secs / 3600;
        b.earned = stats.total_secs >= target_secs;
        if (b.earned) {
          std::uint64_t sum = 0;
          for (const Played& p : played) {
            sum = add_secs(sum, p.secs);
            // Two sessions of 2000 seconds reach the 3600 of the first hour badge in the second
            // one, so that one's end is the date.
            if (sum >= target_secs) {
              b.earned_at = p.ended_at;
              break;
            }
          }
        }
        break;
      }
      case BadgeFamily::Sessions:
        b.id = fmt::format("sessions_{}", row.threshold);
        b.progress = capped_ratio(stats.session_count, row.threshold);
        b.current_value = stats.session_count;
        b.earned = stats.session_count >= row.threshold;
        if (b.earned) b.earned_at = nth_end(row.threshold);
        break;
      case BadgeFamily::Streak:
        b.id = fmt::format("streak_{}", row.threshold);
        // Measured on the longest streak, not the current one, so an earned badge is not lost when
        // a streak breaks. `earned_at` stays empty for this family.
        b.progress = capped_ratio(stats.longest_streak_days, row.threshold);
        b.current_value = stats.longest_streak_days;
        b.earned = stats.longest_streak_days >= row.threshold;
        break;
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

// Pass statistics computed from this same history and `now`; otherwise a badge can be earned
// without a date or carry one that does not fit.
std::vector<PlayBadge> play_badges(const ExtendedPlayStats& stats, const PlayHistory& history, std::int64_t now) {
  return badges(stats, played_of(history.sessions, history.days, now));
}
std::vector<PlayBadge> play_badges(const ExtendedPlayStats& stats, const std::vector<PlaySession>& sessions,
                                   std::int64_t now) {
  return badges(stats, played_of(sessions, kNoDays, now));
}

}  // namespace kestro::playtime
