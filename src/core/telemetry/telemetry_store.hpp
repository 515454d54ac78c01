#pragma once

// The telemetry store: one small record per installation (install id, usage counters, crash
// reports) in "telemetry.json" beside the settings file, and the one shared copy of it that the
// counters, the crash-report hook and the uploads change under one lock.
//
// Counting from a handler that has the application:
//
//   if (auto* telemetry = app.states().try_get<telemetry::TelemetryState>()) {
//     telemetry::record_usage_metric(*telemetry, telemetry::UsageCounter::GameLaunch);
//   }
//
// Nothing here fails outward: a count, a crash report or a save that goes wrong is dropped
// silently, so no launch or download ever fails because of telemetry.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/persist/persist_error.hpp"
#include "core/util/expected.hpp"
#include "core/util/io_error.hpp"

namespace kestro::telemetry {

struct UsageMetrics {
  std::uint64_t session_count = 0;
  std::uint64_t game_launches = 0;
  std::uint64_t downloads_started = 0;
  std::optional<std::string> last_session_at;
  std::optional<std::string> last_event_at;
  bool operator==(const UsageMetrics&) const = default;
};
constexpr auto json_record(const UsageMetrics*) {
  using R = UsageMetrics;
  return json::record<R>(
             "UsageMetrics", json::field("sessionCount", &R::session_count),
             json::field("gameLaunches", &R::game_launches), json::field("downloadsStarted", &R::downloads_started),
             json::field("lastSessionAt", &R::last_session_at), json::field("lastEventAt", &R::last_event_at))
      .write_nulls();
}

struct CrashReport {
  std::string id;
  std::string timestamp;
  std::string app_version;
  std::string os;
  std::string arch;
  std::string panic_message;
  std::optional<std::string> backtrace;
  bool operator==(const CrashReport&) const = default;
};
constexpr auto json_record(const CrashReport*) {
  using R = CrashReport;
  return json::record<R>("CrashReport", json::field("id", &R::id), json::field("timestamp", &R::timestamp),
                         json::field("appVersion", &R::app_version), json::field("os", &R::os),
                         json::field("arch", &R::arch), json::field("panicMessage", &R::panic_message),
                         json::field("backtrace", &R::backtrace))
      .write_nulls();
}

struct TelemetrySnapshot {
  std::string install_id;
  UsageMetrics metrics;
  std::vector<CrashReport> crash_reports;
  bool operator==(const TelemetrySnapshot&) const = default;
};
constexpr auto json_record(const TelemetrySnapshot*) {
  using R = TelemetrySnapshot;
  return json::record<R>("TelemetrySnapshot", json::field("installId", &R::install_id),
                         json::field("metrics", &R::metrics),
                         json::field("crashReports", &R::crash_reports).defaulted());
}

// The most crash reports the store keeps; the oldest go first.
inline constexpr std::size_t kMaxCrashReports = 20;

enum class UsageCounter { Session, GameLaunch, DownloadStarted };

class TelemetryError {
 public:
  enum class Kind { Io, Json, Settings, Http };

  TelemetryError(util::IoError e) : value_(std::move(e)) {}          // NOLINT: converts like the stores expect
  TelemetryError(json::Error e) : value_(std::move(e)) {}            // NOLINT
  TelemetryError(persist::PersistError e) : value_(std::move(e)) {}  // NOLINT
  // From the display text of an HttpClientError (kept as text, so this header stays free of the
  // HTTP client's).
  static TelemetryError http(std::string http_client_error) {
    return TelemetryError(Http{std::move(http_client_error)});
  }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // "IO error: {}", "JSON error: {}", "Settings error: {}" or "HTTP error: {}".
  std::string display() const;

 private:
  struct Http {
    std::string text;
  };
  explicit TelemetryError(Http e) : value_(std::move(e)) {}
  std::variant<util::IoError, json::Error, persist::PersistError, Http> value_;
};

// A time as the telemetry writes it: RFC 3339 in UTC with the offset "+00:00", the fraction left
// out when the nanoseconds are 0, else with 3, 6 or 9 digits, the fewest that keep it exact.
std::string telemetry_time(std::chrono::system_clock::time_point when);
std::string telemetry_now();

// "telemetry.json" in the folder of the settings file.
Expected<std::filesystem::path, TelemetryError> telemetry_file_path();

// A fresh install id, counters 0, no times, no crash reports. Writes nothing.
TelemetrySnapshot new_telemetry_snapshot();

// The document in the file's form: pretty, two-space indent, no final line break.
std::string telemetry_file_text(const TelemetrySnapshot& snapshot);

// Writes the whole snapshot, replacing the file atomically (readable by the user only), creating
// the folder when needed.
Expected<void, TelemetryError> save_telemetry(const std::filesystem::path& path, const TelemetrySnapshot& snapshot);

struct LoadedTelemetry {
  std::filesystem::path path;
  TelemetrySnapshot snapshot;
  // The file was there but could not be used: it is kept aside at the first save instead of
  // being overwritten.
  bool file_unusable = false;
};

// The telemetry file and what it holds: "kestro-launcher-telemetry.json" in the temporary folder
// when the configuration folder has no place; a new snapshot when the file is missing, cannot be
// read or does not read. Never fails, logs nothing, writes nothing.
LoadedTelemetry load_telemetry_snapshot();

// The shared telemetry record (the managed state `telemetry`). Copies share the snapshot, the
// path and the lock ("telemetry snapshot lock"), which is held around every change and the file
// write that follows it, and never across network traffic.
class TelemetryState {
 public:
  static constexpr std::string_view kStateName = "TelemetryState";

  explicit TelemetryState(LoadedTelemetry loaded);

  const std::filesystem::path& path() const noexcept;

  // A complete copy, taken under the lock.
  TelemetrySnapshot snapshot() const;

  // Runs `change` on the snapshot under the lock; when it answers true, saves the snapshot (a
  // failed save is dropped: the next successful one writes the whole state). The lock is taken
  // as usual; a thread that already holds it must not call this.
  void update(const std::function<bool(TelemetrySnapshot&)>& change) const;

  // The same for the crash-report paths, which may run on a thread that holds the lock already or
  // that waits on a thread stuck forever: false (and nothing done) when the calling thread holds
  // the lock, or when it is not free within `patience`.
  bool try_update(const std::function<bool(TelemetrySnapshot&)>& change, std::chrono::milliseconds patience) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Adds `count` to one counter, stamps lastEventAt (and lastSessionAt for a session) with one
// reading of the clock and saves. Reports nothing.
void record_telemetry(const TelemetryState& state, UsageCounter counter, std::uint64_t count);

// record_telemetry with `count` when the setting telemetryPreferences.enableUsageMetrics is on
// now (read afresh, before the lock is taken); nothing otherwise.
void record_usage_metric(const TelemetryState& state, UsageCounter counter, std::uint64_t count = 1);

}  // namespace kestro::telemetry
