/*
 * Checks how the bandwidth schedule and the maximum download speed combine into one limit in bytes
 * per second, where an empty result means no limit. A table drives speed_limit_at_hour with the
 * hour given directly. effective_speed_limit takes a point in time instead, so it is tested under
 * a fixed time zone.
 */
#include "core/settings/speed_limit.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <optional>

#include "core/settings/settings.hpp"
#include "support/sandbox.hpp"

namespace kestro::settings {
namespace {

using Limit = std::optional<std::uint64_t>;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One row: the schedule, the general maximum and the hour asked about. Both limits are given in
// units of 1024 bytes, so 5 becomes 5120.
struct LimitCase {
  const char* name;
  bool enabled;
  std::uint8_t start;
  std::uint8_t end;
  Limit window_kbps;
  Limit max_speed;
  unsigned hour;
  Limit expected;  // bytes per second
};

TEST(SpeedLimit, FollowsTheSchedule) {
  // The start hour is inside the window and the end hour outside: from 22 to 6, hours 22 and 5 are
  // limited and 6 is not. Hours 30 and 23 both become 23, and equal hours mean the whole day, so
  // hour 12 is inside.
  const LimitCase cases[] = {
      {"off: max speed", false, 22, 6, 5, 100, 23, 100 * 1024},
      {"off: no max speed", false, 22, 6, 5, std::nullopt, 23, std::nullopt},
      {"wrapping window, late evening", true, 22, 6, 5, 100, 22, 5 * 1024},
      {"wrapping window, before end", true, 22, 6, 5, 100, 5, 5 * 1024},
      {"wrapping window, end hour is outside", true, 22, 6, 5, 100, 6, 100 * 1024},
      {"wrapping window, afternoon", true, 22, 6, 5, 100, 15, 100 * 1024},
      {"daytime window, inside", true, 9, 17, 5, 100, 9, 5 * 1024},
      {"daytime window, at end", true, 9, 17, 5, 100, 17, 100 * 1024},
      {"daytime window, before start", true, 9, 17, 5, 100, 8, 100 * 1024},
      {"equal hours cover the whole day", true, 5, 5, 7, 100, 4, 7 * 1024},
      {"hours above 23 count as 23: 30 and 23", true, 30, 23, 7, 100, 12, 7 * 1024},
      {"start 24 counts as 23", true, 24, 6, 7, 100, 23, 7 * 1024},
      {"start 24 counts as 23, hour 22 outside", true, 24, 6, 7, 100, 22, 100 * 1024},
      {"inside without window limit: max speed", true, 22, 6, std::nullopt, 100, 23, 100 * 1024},
      {"inside, window limit 0: no limit", true, 22, 6, 0, 100, 23, std::nullopt},
      {"outside, max speed 0: no limit", true, 22, 6, 5, 0, 12, std::nullopt},
      {"largest product that fits", false, 0, 0, std::nullopt, kMax / 1024, 0, kMax / 1024 * 1024},
      {"saturates instead of wrapping", false, 0, 0, std::nullopt, kMax / 1024 + 1, 0, kMax},
      {"saturates at the largest value", true, 0, 0, kMax, 1, 0, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.bandwidth_schedule = {c.enabled, c.start, c.end, c.window_kbps};
    s.max_download_speed = c.max_speed;
    EXPECT_EQ(speed_limit_at_hour(s, c.hour), c.expected);
  }
}

TEST(SpeedLimit, TakesTheHourInLocalTime) {
  {
    test::ScopedEnv env;
    env.set("TZ", "UTC-3");  // three hours east of UTC
    ::tzset();
    // 1970-01-01 20:30 UTC is 23:30 local time.
    const auto when = std::chrono::system_clock::from_time_t(20 * 3600 + 1800);
    EXPECT_EQ(local_hour(when), 23u);
    Settings s;
    s.max_download_speed = 100;
    // The window from 23 to 0 holds just hour 23. One hour earlier it is 22, and the general
    // maximum applies.
    s.bandwidth_schedule = {true, 23, 0, 1};
    EXPECT_EQ(effective_speed_limit(s, when), Limit(1024));
    EXPECT_EQ(effective_speed_limit(s, when - std::chrono::hours(1)), Limit(100 * 1024));
  }
  ::tzset();
}

}  // namespace
}  // namespace kestro::settings
