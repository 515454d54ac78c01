/*
 * Posts the stored crash reports and usage counts to endpoints taken from environment variables.
 * Each upload copies the snapshot, builds its body from the copy and waits for the request without
 * holding the telemetry lock. Only after success does it go back through state.update and take the
 * body's contents out of the snapshot as it is by then, which may have grown meanwhile.
 */
#include "core/telemetry/uploads.hpp"

#include <algorithm>
#include <set>

#include "core/log/log.hpp"
#include "core/net/http_client.hpp"
#include "core/util/env.hpp"

namespace kestro::telemetry {

namespace {

// The upload warnings belong to the launcher's root module.
constexpr std::string_view kUploadsTarget = "kestro_launcher_lib";

// Unsigned subtraction would wrap below zero: 7 now and 5 sent leave 2, while 3 now and 5 sent
// leave 0.
std::uint64_t minus_sent(std::uint64_t now, std::uint64_t sent) noexcept { return now > sent ? now - sent : 0; }

// One POST through a new shared client (its policy and retries as the environment sets them now);
// false after logging `failure` with the error.
template <class Body>
Task<bool> post_upload(std::string endpoint, Body body, std::string_view failure) {
  // The endpoint and body are owned by this coroutine, but `failure` is a view read after the
  // wait, so its text must outlive the request; the callers pass literals.
  auto sent = co_await net::post_json_with_retry(net::build_http_client(), std::move(endpoint), std::move(body));
  if (!sent) {
    KLOG_WARN(kUploadsTarget, "{}: {}", failure, TelemetryError::http(sent.error().display()).display());
    co_return false;
  }
  co_return true;
}

}  // namespace

std::optional<std::string> read_upload_endpoint(const char* variable) {
  auto value = util::unicode_env(variable);
  if (!value) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void remove_uploaded_reports(TelemetrySnapshot& snapshot, const std::vector<CrashReport>& sent) {
  std::set<std::string_view> ids;
  // The set holds views into `sent`, which must therefore not be the list being erased from.
  for (const CrashReport& report : sent) ids.insert(report.id);
  std::erase_if(snapshot.crash_reports, [&ids](const CrashReport& report) { return ids.contains(report.id); });
}

void remove_uploaded_metrics(TelemetrySnapshot& snapshot, const UsageMetrics& sent) {
  UsageMetrics& m = snapshot.metrics;
  m.session_count = minus_sent(m.session_count, sent.session_count);
  m.game_launches = minus_sent(m.game_launches, sent.game_launches);
  m.downloads_started = minus_sent(m.downloads_started, sent.downloads_started);
  // A different time means something was recorded after the copy was taken, so the newer stamp
  // stays.
  if (m.last_session_at == sent.last_session_at) m.last_session_at.reset();
  if (m.last_event_at == sent.last_event_at) m.last_event_at.reset();
}

// The state is taken by value so that the coroutine's copy keeps the shared record alive while it
// is suspended.
Task<void> upload_crash_reports(TelemetryState state) {
  auto endpoint = read_upload_endpoint(kCrashReportsUrlVar);
  if (!endpoint) co_return;
  TelemetrySnapshot copy = state.snapshot();
  if (copy.crash_reports.empty()) co_return;
  // Moves the reports out of the private copy only; the store keeps its own until the post
  // succeeds.
  CrashReportUpload body{copy.install_id, std::move(copy.crash_reports), telemetry_now(), KESTRO_APP_VERSION};
  // The body is copied into the call, not moved, because its reports are needed below to know what
  // to remove.
  if (!co_await post_upload(std::move(*endpoint), body, "Failed to flush crash reports")) co_return;
  state.update([&body](TelemetrySnapshot& snapshot) {
    remove_uploaded_reports(snapshot, body.reports);
    return true;
  });
}

Task<void> upload_usage_metrics(TelemetryState state) {
  auto endpoint = read_upload_endpoint(kUsageMetricsUrlVar);
  if (!endpoint) co_return;
  const TelemetrySnapshot copy = state.snapshot();
  const UsageMetrics& m = copy.metrics;
  // Only the counters decide; times without any count are not sent.
  if (m.session_count == 0 && m.game_launches == 0 && m.downloads_started == 0) co_return;
  UsageMetricsUpload body{copy.install_id, copy.metrics, telemetry_now(), KESTRO_APP_VERSION};
  if (!co_await post_upload(std::move(*endpoint), body, "Failed to flush usage metrics")) co_return;
  // With 3 launches sent and one more recorded during the request, the store holds 4 and keeps 1.
  state.update([&body](TelemetrySnapshot& snapshot) {
    remove_uploaded_metrics(snapshot, body.metrics);
    return true;
  });
}

}  // namespace kestro::telemetry
