/*
 * Ends the process on a fatal error: the message goes to the log, the hook and standard error,
 * then abort() follows. Uncaught exceptions take the same path through the terminate handler.
 */
#include "core/app/fatal.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/runtime/runtime.hpp"

namespace kestro::app {

namespace {

constexpr std::string_view kFatalTarget = "kestro_launcher_lib::fatal";
std::atomic<CrashReportHook> g_crash_hook{nullptr};
std::atomic<bool> g_stopping{false};

[[noreturn]] void on_terminate() {
  const std::exception_ptr e = std::current_exception();
  // The location reported is this call's, not the place of the throw.
  fatal(e ? fmt::format("terminate called after an uncaught exception: {}", Runtime::describe(e))
          : std::string("terminate called without an active exception"));
}

}  // namespace

void set_crash_report_hook(CrashReportHook hook) noexcept { g_crash_hook.store(hook); }

void fatal(std::string_view message, const std::source_location& where) {
  // One report per process: a fatal error inside the report aborts at once, one on another
  // thread waits for the first report to end the process.
  thread_local bool reporting = false;
  // Tested before g_stopping: a nested call on the reporting thread would otherwise find the flag
  // set and sleep forever.
  if (reporting) std::abort();
  reporting = true;
  if (g_stopping.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // A throw from any step skips the remaining ones but still reaches abort().
  try {
    KLOG_ERROR(kFatalTarget, "{}", message);
    // One load, so the pointer tested is the pointer called.
    if (auto hook = g_crash_hook.load()) hook(message, where);
    const std::string report = fmt::format("fatal error at {}:{}: {}\n", where.file_name(), where.line(), message);
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
  }
  std::abort();
}

void install_terminate_handler() { std::set_terminate(on_terminate); }

}  // namespace kestro::app
