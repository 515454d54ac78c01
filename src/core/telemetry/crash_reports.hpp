#pragma once

// Crash reports: a failure that ends a task, a command or the process becomes a `CrashReport` in
// the telemetry store while the setting telemetryPreferences.enableCrashReports is on (read
// afresh at each failure). The texts are redacted (redaction.hpp) before anything is
// stored. The report is made on the failing thread, never in a signal handler, and never by
// waiting on the telemetry lock that thread may hold; what happens afterwards (the task's error
// line, the command's answer, the fatal report and abort) goes on unchanged.

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "core/telemetry/redaction.hpp"
#include "core/telemetry/telemetry_store.hpp"

namespace kestro::telemetry {

// Where a failure was raised, when known.
struct FailurePlace {
  std::string file;
  std::uint32_t line = 0;
};

// Makes `state` the store of the process's crash reports and hooks the runtime's boundaries
// (escaped task and command exceptions) up to it. The start-up hands `record_fatal_crash` to the
// fatal path. Installed once per process, before the start banner.
void install_crash_report_hook(const TelemetryState& state);

// Takes the hook off again (tests only: the launcher keeps it until the process ends).
void uninstall_crash_report_hook();

// The hook of the fatal path (std::terminate, broken invariants): records into the installed
// store. Does nothing before install_crash_report_hook.
void record_fatal_crash(std::string_view message, const std::source_location& where);

// Records one report into `state` when crash reports are on now: the message (with the place,
// when known), this thread's stack trace, the time, the version and the machine. Never fails
// outward; answers whether a report was stored.
bool record_crash_report(const TelemetryState& state, std::string_view message,
                         const std::optional<FailurePlace>& where);

// The report the hook stores, before redaction: "message (file:line)", or the message alone.
std::string panic_message_text(std::string_view message, const std::optional<FailurePlace>& where);

// This thread's call stack as "Backtrace [{ fn: \"...\", file: \"...\", line: N }, ...]" (file
// and line where the debugging information knows them).
std::string capture_backtrace();

}  // namespace kestro::telemetry
