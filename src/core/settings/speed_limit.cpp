/*
 * Works out a transfer's limit in bytes per second: the local hour decides whether the schedule's
 * value replaces the general one, and the result is scaled from KiB.
 */
#include "core/settings/speed_limit.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include "core/settings/settings.hpp"

namespace kestro::settings {

namespace {

// Start is included and end is not: with 22 to 6, hours 23 and 5 are inside and 6 is outside.
// Equal hours cover the whole day.
bool hour_in_window(unsigned start, unsigned end, unsigned hour) {
  if (start == end) return true;
  if (start < end) return start <= hour && hour < end;
  return hour >= start || hour < end;
}

}  // namespace

std::optional<std::uint64_t> speed_limit_at_hour(const Settings& settings, unsigned hour) {
  const BandwidthSchedule& schedule = settings.bandwidth_schedule;
  std::optional<std::uint64_t> kib = settings.max_download_speed;
  if (schedule.enabled) {
    const unsigned start = std::min<unsigned>(schedule.start_hour, 23);
    const unsigned end = std::min<unsigned>(schedule.end_hour, 23);
    // A schedule without a limit leaves the general one in force.
    if (hour_in_window(start, end, hour) && schedule.limit_kbps) kib = schedule.limit_kbps;
  }
  // Zero means unlimited, just like no value.
  if (!kib || *kib == 0) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // A wrapped product would turn a huge limit into a tiny one.
  if (*kib > kMax / 1024) return kMax;
  return *kib * 1024;
}

unsigned local_hour(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // A time that cannot be converted counts as hour 0.
  if (!::localtime_r(&t, &local)) return 0;
  return static_cast<unsigned>(local.tm_hour);
}

std::optional<std::uint64_t> effective_speed_limit(const Settings& settings,
                                                   std::chrono::system_clock::time_point now) {
  return speed_limit_at_hour(settings, local_hour(now));
}

}  // namespace kestro::settings
