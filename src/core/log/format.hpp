#pragma once

// The line forms of the console and the log file. Every line ends with "\n".

#include <chrono>
#include <string>
#include <string_view>

#include "core/log/log.hpp"

namespace kestro::log {

// UTC, RFC 3339 with six fractional digits and a trailing Z: "2026-01-02T03:04:05.000006Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

// The source file as the build recorded it, without the leading "./" and "../" steps of a path
// relative to the build folder, so lines show "src/core/...".
std::string_view display_file(const char* file) noexcept;

// Timestamp, level, target, message and fields; ANSI colours when `colour` is set.
std::string format_console_line(const Event& event, std::chrono::system_clock::time_point when, bool colour);
// Timestamp, level right-aligned in five characters, "target: ", "file:line: ", the message, then
// " name=value" for each field. Line breaks and other control characters in the message and the
// fields are written as escapes, so every event stays one line.
std::string format_text_line(const Event& event, std::chrono::system_clock::time_point when);
// One JSON object: "timestamp", "level", "fields" ("message" first, then each field),
// "target", "filename", "line_number".
std::string format_json_line(const Event& event, std::chrono::system_clock::time_point when);

}  // namespace kestro::log
