#include "core/playtime/play_stats.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/playtime/play_session.hpp"
#include "support/sandbox.hpp"

namespace kestro::playtime {
namespace {

// Every test here runs in Paris time, with the clock given by the test.
class ParisTime : public ::testing::Test {
 protected:
  ParisTime() {
    env.set("TZ", "Europe/Paris");
    ::tzset();
  }
  ~ParisTime() override {
    env.unset("TZ");
    ::tzset();
  }

  // Unix seconds of a Paris wall-clock time.
  static std::int64_t at(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  }

  static PlaySession played(std::string game, std::int64_t start, std::uint64_t secs) {
    PlaySession s;
    s.id = "s" + std::to_string(start);
    s.game_uid = std::move(game);
    s.started_at = static_cast<std::uint64_t>(start);
    s.ended_at = static_cast<std::uint64_t>(start) + secs;
    s.duration_secs = secs;
    return s;
  }

  test::ScopedEnv env;
};

TEST_F(ParisTime, LocalDaysWeeksAndMonths) {
  // Thursday 2026-03-05, 15:00 in Paris (UTC+1).
  const std::int64_t now = at(2026, 3, 5, 15);
  EXPECT_EQ(local_day_start(now), at(2026, 3, 5, 0));
  EXPECT_EQ(local_week_start(now), at(2026, 3, 2, 0));
  EXPECT_EQ(local_month_start(now), at(2026, 3, 1, 0));
  // 23:30 in Paris is already the next day in UTC, and the key is the Paris date.
  EXPECT_EQ(local_day_key(at(2026, 3, 2, 23, 30)), "2026-03-02");
  EXPECT_EQ(local_day_key(at(2026, 3, 3, 0, 30)), "2026-03-03");
  // A Monday is its own week's start.
  EXPECT_EQ(local_week_start(at(2026, 3, 2, 0, 0, 1)), at(2026, 3, 2, 0));
  // The spring change (2026-03-29, 02:00 -> 03:00) leaves midnight alone: the day is 23 hours.
  EXPECT_EQ(local_day_start(at(2026, 3, 29, 12)), at(2026, 3, 29, 0));
  EXPECT_EQ(at(2026, 3, 30, 0) - at(2026, 3, 29, 0), 23 * 3600);
}

TEST_F(ParisTime, PeriodSumsCountEachSessionOnItsStartDay) {
  const std::int64_t now = at(2026, 3, 5, 15);  // a Thursday
  std::vector<PlaySession> sessions = {
      played("a", at(2026, 3, 4, 23), 2 * 3600),      // 23:00 -> 01:00: all of it yesterday
      played("a", at(2026, 3, 5, 0), 60),             // exactly today's midnight
      played("b", at(2026, 3, 4, 23, 59, 59), 10),    // one second before: yesterday
      played("b", at(2026, 3, 2, 0), 100),            // this Monday
      played("b", at(2026, 3, 1, 23, 59, 59), 1000),  // last Sunday: last week, this month
      played("a", at(2026, 2, 28, 10), 5000),         // last week, last month
      played("a", at(2026, 2, 22, 10), 7),            // two weeks ago
  };
  PlaySession open = played("a", at(2026, 3, 5, 10), 50);
  open.ended_at.reset();
  sessions.push_back(open);  // not completed: counts nowhere

  const ExtendedPlayStats x = compute_play_stats(sessions, now);
  EXPECT_EQ(x.total_secs, 7200u + 60 + 10 + 100 + 1000 + 5000 + 7);
  EXPECT_EQ(x.today_secs, 60u);
  EXPECT_EQ(x.sessions_today, 1u);
  EXPECT_EQ(x.week_secs, 7200u + 60 + 10 + 100);
  EXPECT_EQ(x.month_secs, 7200u + 60 + 10 + 100 + 1000);
  EXPECT_EQ(x.session_count, 7u);
  EXPECT_EQ(x.last_week_secs, 1000u + 5000);
  EXPECT_EQ(x.sessions_last_week, 2u);
  EXPECT_EQ(x.most_played_game_uid, "a");
  EXPECT_EQ(x.most_played_game_secs, 7200u + 60 + 5000 + 7);

  // On a Monday the week is today; last Sunday 23:59:59 is last week.
  const PlayStats monday = total_play_stats({sessions[3], sessions[4]}, at(2026, 3, 2, 9));
  EXPECT_EQ(monday.week_secs, monday.today_secs);
  EXPECT_EQ(monday.today_secs, 100u);
  EXPECT_EQ(monday.month_secs, 1100u);

  const GamePlayStats b = game_play_stats(sessions, "b", now);
  EXPECT_EQ(json::to_compact(b),
            R"({"gameUid":"b","totalSecs":1110,"todaySecs":0,"weekSecs":110,"monthSecs":1110,"sessionCount":3,)"
            R"("sessionsToday":0,"lastPlayedAt":)" +
                std::to_string(at(2026, 3, 4, 23, 59, 59) + 10) + R"(,"lastSessionDurationSecs":10})");
  EXPECT_EQ(json::to_compact(game_play_stats(sessions, "B", now)),
            R"({"gameUid":"B","totalSecs":0,"todaySecs":0,"weekSecs":0,"monthSecs":0,"sessionCount":0,)"
            R"("sessionsToday":0,"lastSessionDurationSecs":0})");
  EXPECT_EQ(json::to_compact(compute_play_stats({open}, now)),
            R"({"totalSecs":0,"todaySecs":0,"weekSecs":0,"monthSecs":0,"sessionCount":0,"sessionsToday":0,)"
            R"("lastWeekSecs":0,"sessionsLastWeek":0,"mostPlayedGameSecs":0,"streakDays":0,"longestStreakDays":0})");
}

TEST_F(ParisTime, Streaks) {
  const struct {
    std::vector<int> days;  // days of March 2026 played
    int today;
    std::uint32_t current;
    std::uint32_t longest;
  } cases[] = {
      {{1, 2, 3, 5}, 6, 1, 3},
      {{1, 2, 3, 5}, 7, 0, 3},
      {{6}, 6, 1, 1},
      {{4, 5}, 6, 2, 2},
      {{1, 2, 3, 4, 5, 6, 7, 8, 20, 21}, 22, 2, 8},
      {{1, 1, 2}, 2, 2, 2},
      {{9}, 6, 0, 0},  // a session dated after today is not counted at all
      {{}, 6, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<PlaySession> sessions;
    for (int d : c.days) sessions.push_back(played("g", at(2026, 3, d, 20), 60));
    const ExtendedPlayStats x = compute_play_stats(sessions, at(2026, 3, c.today, 23));
    EXPECT_EQ(x.streak_days, c.current) << "today " << c.today << ", " << c.days.size() << " days";
    EXPECT_EQ(x.longest_streak_days, c.longest) << "today " << c.today << ", " << c.days.size() << " days";
  }
}

TEST_F(ParisTime, TheGraphEndsTodayWithOneEntryPerDay) {
  const std::int64_t now = at(2026, 3, 5, 15);
  const std::vector<PlaySession> sessions = {
      played("a", at(2026, 3, 4, 23, 30), 3600),  // counted on the 4th
      played("a", at(2026, 3, 5, 9), 100),
      played("b", at(2026, 3, 5, 10), 200),
      played("a", at(2025, 12, 5, 23, 59, 59), 99999),  // just before the 90-day window
      played("a", at(2025, 12, 6, 0), 5),               // its first instant
  };
  const ActivityGraphResult g = activity_graph(sessions, kDefaultGraphDays, now);
  ASSERT_EQ(g.days.size(), 90u);
  EXPECT_EQ(g.total_days, 90u);
  EXPECT_EQ(g.days.front().date, "2025-12-06");
  EXPECT_EQ(g.days.front().total_secs, 5u);
  EXPECT_EQ(g.days.back().date, "2026-03-05");
  EXPECT_EQ(g.days.back().total_secs, 300u);
  EXPECT_EQ(g.days.back().session_count, 2u);
  EXPECT_EQ(g.days[88].total_secs, 3600u);
  EXPECT_EQ(g.max_day_secs, 3600u);

  const ActivityGraphResult one = activity_graph(sessions, 1, now);
  EXPECT_EQ(json::to_compact(one),
            R"({"days":[{"date":"2026-03-05","totalSecs":300,"sessionCount":2}],"maxDaySecs":300,"totalDays":1})");
  EXPECT_EQ(json::to_compact(activity_graph(sessions, 0, now)), R"({"days":[],"maxDaySecs":0,"totalDays":0})");

  const ActivityGraphResult huge = activity_graph(sessions, 4294967295u, now);
  EXPECT_EQ(huge.total_days, kMaxGraphDays);
  ASSERT_EQ(huge.days.size(), kMaxGraphDays);
  EXPECT_EQ(huge.days.back().date, "2026-03-05");
  EXPECT_EQ(huge.max_day_secs, 99999u);
}

TEST_F(ParisTime, Badges) {
  const std::int64_t now = at(2026, 3, 20, 12);
  const auto badges_of = [now](const std::vector<PlaySession>& sessions) {
    return play_badges(compute_play_stats(sessions, now), sessions, now);
  };

  const auto none = badges_of({});
  ASSERT_EQ(none.size(), 13u);
  const char* ids[] = {"hours_1",     "hours_10",    "hours_50",     "hours_100",    "hours_500",
                       "sessions_10", "sessions_50", "sessions_100", "sessions_500", "streak_3",
                       "streak_7",    "streak_14",   "streak_30"};
  for (std::size_t i = 0; i < none.size(); ++i) {
    EXPECT_EQ(none[i].id, ids[i]);
    EXPECT_FALSE(none[i].earned);
    EXPECT_EQ(none[i].progress, 0.0);
    EXPECT_EQ(none[i].current_value, 0u);
    EXPECT_FALSE(none[i].earned_at);
  }
  EXPECT_EQ(json::to_compact(none[0]),
            R"({"id":"hours_1","name":"First Hour","description":"Play for 1 hour total","icon":"clock",)"
            R"("earned":false,"progress":0.0,"currentValue":0,"targetValue":1})");

  // 40, 15 and 50 minutes started in that order (stored in another order): the third one
  // brings the running time past the hour.
  const std::vector<PlaySession> three = {played("g", at(2026, 3, 3, 10), 15 * 60),
                                          played("g", at(2026, 3, 4, 10), 50 * 60),
                                          played("g", at(2026, 3, 1, 10), 40 * 60)};
  const auto hours = badges_of(three);
  EXPECT_TRUE(hours[0].earned);
  EXPECT_EQ(hours[0].earned_at, three[1].ended_at);
  EXPECT_EQ(hours[0].current_value, 1u);
  EXPECT_EQ(hours[0].progress, 1.0);
  EXPECT_DOUBLE_EQ(hours[1].progress, 105.0 * 60 / 36000);
  // The longest streak is 2 (the 3rd and 4th): not yet three days.
  EXPECT_EQ(hours[9].current_value, 2u);
  EXPECT_FALSE(hours[9].earned);

  const auto short_of_an_hour = badges_of({played("g", at(2026, 3, 1, 10), 3599)});
  EXPECT_FALSE(short_of_an_hour[0].earned);
  EXPECT_EQ(short_of_an_hour[0].current_value, 0u);
  EXPECT_LT(short_of_an_hour[0].progress, 1.0);
  EXPECT_GT(short_of_an_hour[0].progress, 0.999);

  // 12 sessions, over 12 days in a row after a gap (stored newest first): sessions_10 was earned
  // when the 10th session ended, on the 12th.
  std::vector<PlaySession> twelve;
  for (int d = 14; d >= 3; --d) twelve.push_back(played("g", at(2026, 3, d, 10), 60));
  const auto counted = badges_of(twelve);
  EXPECT_TRUE(counted[5].earned);
  EXPECT_EQ(counted[5].earned_at, twelve[2].ended_at);
  EXPECT_FALSE(counted[6].earned);
  EXPECT_EQ(counted[6].progress, 0.24);
  EXPECT_NE(json::to_compact(counted[6]).find("\"progress\":0.24,"), std::string::npos);
  // Longest streak 12: streak_3 and streak_7 earned, never an earnedAt.
  EXPECT_TRUE(counted[9].earned);
  EXPECT_TRUE(counted[10].earned);
  EXPECT_FALSE(counted[11].earned);
  EXPECT_EQ(counted[10].current_value, 12u);
  EXPECT_FALSE(counted[10].earned_at);
}

TEST_F(ParisTime, SessionsThatCannotHaveBeenPlayedYetCountNowhere) {
  const std::int64_t now = at(2026, 3, 20, 12);
  const std::vector<PlaySession> believable = {
      played("g", at(2026, 3, 19, 20), 3600), played("g", at(2026, 3, 20, 11), 3600),
      played("g", now - 7 * 24 * 3600, 7 * 24 * 3600),  // exactly a week, ending now
  };
  PlaySession whole_range = played("x", 0, 0);
  whole_range.ended_at = ~std::uint64_t{0};
  whole_range.duration_secs = ~std::uint64_t{0};
  PlaySession edited = played("x", at(2026, 3, 10, 12), 60);
  edited.duration_secs = 8 * 24 * 3600;  // a stored duration is taken as it is
  const struct {
    const char* what;
    PlaySession session;
  } implausible[] = {
      {"40 days ahead", played("x", at(2026, 4, 29, 10), 10 * 3600)},
      {"started just past the slack", played("x", now + 61, 0)},
      {"ends in the future", played("x", now - 60, 3600)},
      {"0 to the end of time", whole_range},
      {"eight days", played("x", at(2026, 3, 10, 12), 8 * 24 * 3600)},
      {"an edited duration", edited},
  };
  const ExtendedPlayStats base = compute_play_stats(believable, now);
  ASSERT_EQ(base.session_count, 3u);
  ASSERT_EQ(base.streak_days, 2u);
  for (const auto& c : implausible) {
    SCOPED_TRACE(c.what);
    std::vector<PlaySession> sessions = believable;
    sessions.push_back(c.session);
    EXPECT_EQ(json::to_compact(compute_play_stats(sessions, now)), json::to_compact(base));
    EXPECT_EQ(json::to_compact(game_play_stats(sessions, "x", now)),
              json::to_compact(game_play_stats(std::vector<PlaySession>{}, "x", now)));
    EXPECT_EQ(json::to_compact(activity_graph(sessions, 60, now)),
              json::to_compact(activity_graph(believable, 60, now)));
    EXPECT_EQ(json::to_compact(play_badges(compute_play_stats(sessions, now), sessions, now)),
              json::to_compact(play_badges(base, believable, now)));
  }
  // A minute of slack for the page's reading of the clock.
  std::vector<PlaySession> sessions = believable;
  sessions.push_back(played("x", now - 60, 90));
  EXPECT_EQ(compute_play_stats(sessions, now).session_count, 4u);
}

// A year of heavy play, appended one session at a time as the store does: past the 1000 single
// sessions the older ones roll into day totals, and every total, the graph, the streaks and each
// game's figures stay what the whole list gives, also after the file's round trip. The history
// stays small.
TEST_F(ParisTime, AYearOfPlayRolledIntoDayTotalsKeepsEveryFigure) {
  const std::int64_t now = at(2026, 12, 20, 22);
  const char* games[] = {"vizoz", "river", "aduri"};
  std::vector<PlaySession> all;
  PlayHistory history;
  // 3000 sessions over 365 days, eight or nine a day, one day missed in March; then a decade-old
  // evening, folded with the oldest totals.
  for (int i = 0; i < 3000; ++i) {
    const int day = i * 365 / 3000;
    const std::int64_t start = at(2025, 12, 21 + day, 8) + (i % 9) * 1500;
    if (start >= at(2026, 3, 10, 0) && start < at(2026, 3, 11, 0)) continue;
    PlaySession s = played(games[i % 3], start, 600 + static_cast<std::uint64_t>(i % 7) * 60);
    s.id = "s" + std::to_string(i);
    all.push_back(s);
    history.sessions.push_back(s);
    apply_play_session_cap(history, now);
  }
  for (const std::int64_t old : {at(2014, 6, 1, 20), at(2014, 6, 2, 20)}) {
    all.push_back(played("river", old, 5400));
    history.sessions.push_back(all.back());
    apply_play_session_cap(history, now);
  }
  ASSERT_GT(all.size(), 2900u);
  EXPECT_LE(history.sessions.size(), kMaxPlaySessions + 3);
  EXPECT_LE(history.days.size(), 3u * 366 + 3);

  const auto same_figures = [&](const PlayHistory& h) {
    EXPECT_EQ(json::to_compact(total_play_stats(h, now)), json::to_compact(total_play_stats(all, now)));
    EXPECT_EQ(json::to_compact(compute_play_stats(h, now)), json::to_compact(compute_play_stats(all, now)));
    for (const char* game : games) {
      EXPECT_EQ(json::to_compact(game_play_stats(h, game, now)), json::to_compact(game_play_stats(all, game, now)))
          << game;
    }
    for (const std::uint32_t days : {1u, 90u, 365u, kMaxGraphDays}) {
      EXPECT_EQ(json::to_compact(activity_graph(h, days, now)), json::to_compact(activity_graph(all, days, now)))
          << days;
    }
    const auto rolled = play_badges(compute_play_stats(h, now), h, now);
    const auto whole = play_badges(compute_play_stats(all, now), all, now);
    ASSERT_EQ(rolled.size(), whole.size());
    for (std::size_t i = 0; i < rolled.size(); ++i) {
      EXPECT_EQ(rolled[i].earned, whole[i].earned) << rolled[i].id;
      EXPECT_EQ(rolled[i].current_value, whole[i].current_value) << rolled[i].id;
      // Within a rolled day the moment is that day's last end.
      EXPECT_EQ(rolled[i].earned_at.has_value(), whole[i].earned_at.has_value()) << rolled[i].id;
      if (rolled[i].earned_at && whole[i].earned_at) {
        EXPECT_LE(*rolled[i].earned_at - *whole[i].earned_at, 24u * 3600) << rolled[i].id;
      }
    }
  };
  same_figures(history);
  const ExtendedPlayStats x = compute_play_stats(history, now);
  EXPECT_EQ(x.longest_streak_days, 285u);  // from the missed day in March to today
  EXPECT_EQ(x.streak_days, 285u);

  // Written and read back as the file holds it.
  const std::string text = json::to_pretty(PlaySessionsFile{1, history.sessions, history.days});
  EXPECT_LT(text.size(), 1u << 20);
  const PlaySessionsFile back = json::parse<PlaySessionsFile>(text).value();
  same_figures(PlayHistory{back.sessions, back.daily_totals});
}

// A clock that reads years early for a while (a computer that starts before it sets its time)
// makes every stored session look as if it had not been played yet: those past the single
// sessions are kept as they are, not dropped, and roll up once the clock reads right again.
TEST_F(ParisTime, SessionsAheadOfAClockSetBackAreKeptUntilItReadsRight) {
  const std::int64_t now = at(2026, 12, 20, 22);
  const std::int64_t set_back = at(2000, 1, 1, 0);
  std::vector<PlaySession> all;
  PlayHistory history;
  for (int i = 0; i < 1100; ++i) {
    all.push_back(played(i % 2 ? "vizoz" : "river", at(2026, 9, 1, 8) + i * 3600, i % 2 ? 1200 : 1500));
    history.sessions.push_back(all.back());
  }
  all.push_back(played("vizoz", set_back - 7200, 3600));
  history.sessions.push_back(all.back());
  apply_play_session_cap(history, set_back);
  all.push_back(played("river", now - 7200, 3600));
  history.sessions.push_back(all.back());
  apply_play_session_cap(history, now);
  EXPECT_LE(history.sessions.size(), kMaxPlaySessions + 2);
  EXPECT_EQ(json::to_compact(compute_play_stats(history, now)), json::to_compact(compute_play_stats(all, now)));
  EXPECT_EQ(json::to_compact(activity_graph(history, 365, now)), json::to_compact(activity_graph(all, 365, now)));
}

}  // namespace
}  // namespace kestro::playtime
