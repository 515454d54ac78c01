#pragma once

// The two telemetry uploads: one JSON POST each per start, to the endpoints the environment
// names (there is none built in), through the shared HTTP client with its host policy and
// retries. A successful upload removes from the store exactly what it sent: the reports it
// carried (by id) and the counts it carried (by subtraction), so whatever was recorded while the
// request was under way stays for the next start. A failed one logs one warning and changes
// nothing.
//
//   app.runtime().spawn("upload usage metrics", upload_usage_metrics(state));

#include <optional>
#include <string>
#include <vector>

#include "core/runtime/task.hpp"
#include "core/telemetry/telemetry_store.hpp"

namespace kestro::telemetry {

inline constexpr const char* kCrashReportsUrlVar = "KESTRO_LAUNCHER_CRASH_REPORTS_URL";
inline constexpr const char* kUsageMetricsUrlVar = "KESTRO_LAUNCHER_USAGE_METRICS_URL";

struct CrashReportUpload {
  std::string install_id;
  std::vector<CrashReport> reports;
  std::string sent_at;
  std::string app_version;
};
constexpr auto json_record(const CrashReportUpload*) {
  using R = CrashReportUpload;
  return json::record<R>("CrashReportUpload", json::field("installId", &R::install_id),
                         json::field("reports", &R::reports), json::field("sentAt", &R::sent_at),
                         json::field("appVersion", &R::app_version));
}

struct UsageMetricsUpload {
  std::string install_id;
  UsageMetrics metrics;
  std::string sent_at;
  std::string app_version;
};
constexpr auto json_record(const UsageMetricsUpload*) {
  using R = UsageMetricsUpload;
  return json::record<R>("UsageMetricsUpload", json::field("installId", &R::install_id),
                         json::field("metrics", &R::metrics), json::field("sentAt", &R::sent_at),
                         json::field("appVersion", &R::app_version));
}

// The variable's value without the white space around it; none when unset, not UTF-8 or blank.
std::optional<std::string> read_upload_endpoint(const char* variable);

// Takes out of `snapshot` what an upload carried: the reports with those ids; the counts, each
// down by what was sent (never below 0), and a time only when it is still the one that was sent.
void remove_uploaded_reports(TelemetrySnapshot& snapshot, const std::vector<CrashReport>& sent);
void remove_uploaded_metrics(TelemetrySnapshot& snapshot, const UsageMetrics& sent);

// The background tasks the setup hook starts; each ends silently when no endpoint is set or
// there is nothing to send, and logs "Failed to flush crash reports: {}" / "Failed to flush usage
// metrics: {}" at WARN when the upload fails.
Task<void> upload_crash_reports(TelemetryState state);
Task<void> upload_usage_metrics(TelemetryState state);

}  // namespace kestro::telemetry
