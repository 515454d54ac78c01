#pragma once

// Fatal stops. A fatal error is logged at ERROR, handed to the crash-report hook (when one is
// installed), written to standard error and ends the process with abort(). It is kept for broken
// start-up (a thread that cannot start, a failed setup) and for std::terminate: an exception
// that escapes a command handler or a task is not fatal (see command.hpp and runtime.hpp).

#include <source_location>
#include <string_view>

namespace kestro::app {

// Records a fatal error before the process ends (the telemetry's crash report). Runs at most
// once per process, on the failing thread.
using CrashReportHook = void (*)(std::string_view message, const std::source_location& where);
void set_crash_report_hook(CrashReportHook hook) noexcept;

[[noreturn]] void fatal(std::string_view message, const std::source_location& where = std::source_location::current());

// Routes std::terminate (an exception thrown where nothing catches it, a noexcept violation)
// through fatal().
void install_terminate_handler();

}  // namespace kestro::app
