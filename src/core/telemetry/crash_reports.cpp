#include "core/telemetry/crash_reports.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

// The stack traces come from the linked library (its libbacktrace backend knows files and lines);
// only this file uses them, so the switch stays here rather than on the whole core.
#define BOOST_STACKTRACE_LINK
#include <fmt/format.h>
#include <boost/stacktrace.hpp>

#include "core/runtime/runtime.hpp"
#include "core/settings/settings_store.hpp"
#include "core/util/debug_text.hpp"
#include "core/util/env.hpp"
#include "core/util/uuid.hpp"

namespace kestro::telemetry {

namespace {

// How long a failing thread waits for another thread's count or save to end before it gives the
// report up: long enough for a slow disk, short enough that a thread stuck with the lock cannot
// hold a fatal stop.
constexpr std::chrono::milliseconds kCrashLockPatience{5000};

// The machine the reports describe is the one the launcher was built for and runs on.
#if defined(__linux__)
constexpr std::string_view kCrashOs = "linux";
#else
constexpr std::string_view kCrashOs = "unknown";
#endif
#if defined(__x86_64__)
constexpr std::string_view kCrashArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kCrashArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kCrashArch = "x86";
#else
constexpr std::string_view kCrashArch = "unknown";
#endif

// The stores installed so far; the last one receives the reports. Earlier ones stay alive for
// a hook that may still be reading them.
std::mutex g_installed_lock;
std::vector<std::unique_ptr<TelemetryState>> g_installed_states;
std::atomic<const TelemetryState*> g_installed{nullptr};

void on_escaped_exception(const std::string& task, std::exception_ptr error) {
  if (const TelemetryState* state = g_installed.load()) {
    (void)record_crash_report(*state, fmt::format("{} failed: {}", task, Runtime::describe(error)), std::nullopt);
  }
}

}  // namespace

void install_crash_report_hook(const TelemetryState& state) {
  {
    std::lock_guard hold(g_installed_lock);
    g_installed_states.push_back(std::make_unique<TelemetryState>(state));
    g_installed.store(g_installed_states.back().get());
  }
  Runtime::set_panic_hook(&on_escaped_exception);
}

void uninstall_crash_report_hook() {
  Runtime::set_panic_hook(nullptr);
  g_installed.store(nullptr);
}

void record_fatal_crash(std::string_view message, const std::source_location& where) {
  if (const TelemetryState* state = g_installed.load()) {
    (void)record_crash_report(*state, message, FailurePlace{where.file_name(), where.line()});
  }
}

std::string panic_message_text(std::string_view message, const std::optional<FailurePlace>& where) {
  if (!where) return std::string(message);
  return fmt::format("{} ({}:{})", message, where->file, where->line);
}

std::string capture_backtrace() {
  const boost::stacktrace::stacktrace trace;
  std::string out = "Backtrace [";
  bool first = true;
  for (const auto& frame : trace) {
    if (!first) out += ", ";
    first = false;
    std::string name = frame.name();
    out += "{ fn: " + util::debug_quoted(name.empty() ? "<unknown>" : name);
    if (std::string file = frame.source_file(); !file.empty()) {
      out += ", file: " + util::debug_quoted(file);
      if (const std::size_t line = frame.source_line()) out += fmt::format(", line: {}", line);
    }
    out += " }";
  }
  return out + "]";
}

bool record_crash_report(const TelemetryState& state, std::string_view message,
                         const std::optional<FailurePlace>& where) {
  try {
    if (!settings::load_settings_or_default().telemetry_preferences.enable_crash_reports) return false;
    CrashReport report;
    report.id = util::uuid_v4();
    report.timestamp = telemetry_now();
    report.app_version = KESTRO_APP_VERSION;
    report.os = kCrashOs;
    report.arch = kCrashArch;
    report.panic_message = redact_sensitive_text(panic_message_text(message, where));
    report.backtrace = redact_sensitive_text(capture_backtrace());
    return state.try_update(
        [&report](TelemetrySnapshot& snapshot) {
          snapshot.crash_reports.push_back(std::move(report));
          if (snapshot.crash_reports.size() > kMaxCrashReports) {
            snapshot.crash_reports.erase(snapshot.crash_reports.begin(),
                                         snapshot.crash_reports.end() - static_cast<std::ptrdiff_t>(kMaxCrashReports));
          }
          return true;
        },
        kCrashLockPatience);
  } catch (...) {
    return false;
  }
}

}  // namespace kestro::telemetry
