#pragma once

// The download speed limit a transfer starts with, from `maxDownloadSpeed` and the bandwidth
// schedule.

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestro::settings {

struct Settings;

// Bytes per second, or none for no limit, at the given hour of the day (0-23). The KiB/s value
// is multiplied by 1024 and saturates at the largest 64-bit value instead of wrapping.
std::optional<std::uint64_t> speed_limit_at_hour(const Settings& settings, unsigned hour);

// The hour of the day (0-23) of `when` in the computer's local time.
unsigned local_hour(std::chrono::system_clock::time_point when);

// The limit at `now` in local time; callers with a clock of their own pass its time.
std::optional<std::uint64_t> effective_speed_limit(
    const Settings& settings, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kestro::settings
