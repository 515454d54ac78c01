/*
 * Runs the usage and crash report uploads against a local HTTP server and checks what is sent,
 * what is kept and what is logged. A test records data in a TelemetryState, runs an upload on the
 * runtime, then compares the server's requests, the state in memory and the file on disk.
 * Delivered data leaves both memory and file; after a failure everything stays for a later upload.
 * The addresses and the HTTP policy come from environment variables, which a test may change after
 * the fixture has set them.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/telemetry/crash_reports.hpp"
#include "core/telemetry/uploads.hpp"
#include "support/block_on.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/wait.hpp"
#include "telemetry/telemetry_fixture.hpp"

namespace kestro::telemetry {
namespace {

using kestro::test::LoopbackServer;
using kestro::test::Reply;

// A loopback sink the shared client may reach, with quick retries.
struct UploadFixture : ::testing::Test {
  // Members are destroyed in reverse order: the runtime goes first, while the server and the
  // sandbox's environment that its tasks use are still there.
  test_support::TelemetrySandbox box;
  LoopbackServer sink;
  Runtime rt{{.workers = 2, .blocking_threads = 2}};

  UploadFixture() {
    box.sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
    box.sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "127.0.0.1");
    box.sandbox.env().set("KESTRO_LAUNCHER_HTTP_RETRY_BACKOFF_MS", "1");
    // The spaces around the address are there on purpose: the upload has to trim them to reach the
    // server.
    box.sandbox.env().set(kUsageMetricsUrlVar, " " + sink.url("/metrics") + " ");
    box.sandbox.env().set(kCrashReportsUrlVar, sink.url("/crashes"));
  }

  // Leaves one session, two launches and both times set, which are the values the tests expect in
  // the request body.
  TelemetryState counted_state() {
    TelemetryState state(load_telemetry_snapshot());
    record_telemetry(state, UsageCounter::Session, 1);
    record_telemetry(state, UsageCounter::GameLaunch, 2);
    return state;
  }
};

TEST_F(UploadFixture, UsageMetricsGoAsOneCompactPostAndAreClearedAfter) {
  sink.route("POST", "/metrics", Reply::with_status(200));
  const TelemetryState state = counted_state();
  const TelemetrySnapshot before = state.snapshot();
  kestro::test::block_on(rt, upload_usage_metrics(state));

  const auto requests = sink.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("user-agent"), "KestroLauncher/3.0.0");
  const std::string& body = requests[0].body;
  // The time of sending cannot be known beforehand, so the body is compared up to the sentAt value
  // and again from the UTC offset that ends it.
  const std::string expected_start =
      R"({"installId":")" + before.install_id +
      R"(","metrics":{"sessionCount":1,"gameLaunches":2,"downloadsStarted":0,"lastSessionAt":")" +
      *before.metrics.last_session_at + R"(","lastEventAt":")" + *before.metrics.last_event_at + R"("},"sentAt":")";
  EXPECT_TRUE(body.starts_with(expected_start)) << body;
  EXPECT_TRUE(body.ends_with(R"(+00:00","appVersion":"3.2.3"})")) << body;

  EXPECT_EQ(state.snapshot().metrics, UsageMetrics{});
  EXPECT_EQ(box.stored().metrics, UsageMetrics{});
  // Only the metrics are reset; the install id has to outlive an upload.
  EXPECT_EQ(box.stored().install_id, before.install_id);
}

TEST_F(UploadFixture, AFailingSinkIsRetriedThenOneWarningAndEverythingKept) {
  sink.route("POST", "/metrics", Reply::with_status(500));
  const TelemetryState state = counted_state();
  const TelemetrySnapshot before = state.snapshot();
  kestro::test::LogCapture log;
  kestro::test::block_on(rt, upload_usage_metrics(state));
  // Status 500 is tried three times in all, the first attempt included.
  EXPECT_EQ(sink.request_count(), 3u);
  // The wider search comes first: together with the exact one below it shows that the single
  // warning is the expected one, not one for each attempt.
  EXPECT_EQ(log.messages_containing("Failed to flush").size(), 1u);
  EXPECT_EQ(log.messages_containing(
                   "Failed to flush usage metrics: HTTP error: Invalid response: Status: 500 Internal Server Error")
                .size(),
            1u);
  EXPECT_EQ(state.snapshot(), before);
  EXPECT_EQ(box.stored(), before);

  // The counts kept after the failure go out with the next upload, and a 204 without a body counts
  // as success just as 200 does.
  sink.route("POST", "/metrics", Reply::with_status(204));
  kestro::test::block_on(rt, upload_usage_metrics(state));
  EXPECT_EQ(state.snapshot().metrics, UsageMetrics{});
}

TEST_F(UploadFixture, AHostOutsideThePolicyIsNeverContacted) {
  // Replaces the host list set by the fixture, so the server's own address is no longer allowed.
  box.sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "other.example");
  const TelemetryState state = counted_state();
  box.set_preferences(false, true);
  ASSERT_TRUE(record_crash_report(state, "boom", std::nullopt));
  const TelemetrySnapshot before = state.snapshot();
  kestro::test::LogCapture log;
  kestro::test::block_on(rt, upload_usage_metrics(state));
  kestro::test::block_on(rt, upload_crash_reports(state));
  EXPECT_EQ(sink.connection_count(), 0u);
  EXPECT_EQ(log.messages_containing(
                   "Failed to flush crash reports: HTTP error: Security violation: Host not allowed: 127.0.0.1")
                .size(),
            1u);
  EXPECT_EQ(log.messages_containing(
                   "Failed to flush usage metrics: HTTP error: Security violation: Host not allowed: 127.0.0.1")
                .size(),
            1u);
  EXPECT_TRUE(log.messages_containing("Request failed").empty()) << "no retry";
  EXPECT_EQ(state.snapshot(), before);
}

TEST_F(UploadFixture, WhatIsRecordedWhileAnUploadIsUnderWayStaysForTheNextOne) {
  // A held route keeps its reply back until release(), which leaves the upload under way for as
  // long as the test needs.
  kestro::test::HeldRoute metrics(sink, "POST", "/metrics", Reply::with_status(200));
  kestro::test::HeldRoute crashes(sink, "POST", "/crashes", Reply::with_status(200));
  const TelemetryState state = counted_state();
  box.set_preferences(false, true);
  ASSERT_TRUE(record_crash_report(state, "sent", std::nullopt));

  rt.spawn("usage upload", upload_usage_metrics(state));
  rt.spawn("crash upload", upload_crash_reports(state));
  // Both requests must have arrived before anything more is recorded; otherwise the new launch or
  // report could still get into the bodies being sent.
  ASSERT_TRUE(sink.wait_for_requests(2));
  record_telemetry(state, UsageCounter::GameLaunch, 1);
  ASSERT_TRUE(record_crash_report(state, "while sending", std::nullopt));
  const auto late_event = state.snapshot().metrics.last_event_at;
  metrics.release();
  crashes.release();

  // The spawned uploads are not joined, so the test polls for their effect: one of two reports is
  // left and the session count has gone from 1 to 0.
  EXPECT_TRUE(test::eventually([&] {
    const auto s = state.snapshot();
    return s.crash_reports.size() == 1 && s.metrics.session_count == 0;
  }));
  const TelemetrySnapshot after = box.stored();
  // What was sent is subtracted, not reset. With 1 session and 2 launches sent and 1 and 3 in
  // memory, 0 and 1 remain. The session time went with the upload, while the time of the late
  // event stays.
  EXPECT_EQ(after.metrics, (UsageMetrics{0, 1, 0, std::nullopt, late_event}));
  ASSERT_EQ(after.crash_reports.size(), 1u);
  EXPECT_EQ(after.crash_reports[0].panic_message, "while sending");
  const auto sent = sink.requests();
  // The two uploads run side by side, so their requests may arrive in either order and are told
  // apart by path.
  for (const auto& r : sent) {
    if (r.path == "/crashes") {
      EXPECT_NE(r.body.find(R"("panicMessage":"sent")"), std::string::npos);
      EXPECT_EQ(r.body.find("while sending"), std::string::npos);
    }
  }
}

TEST_F(UploadFixture, NothingIsSentWithoutEndpointOrWithoutData) {
  // The server is ready to answer, so zero connections at the end means that no upload tried, not
  // that one failed.
  sink.route("POST", "*", Reply::with_status(200));
  TelemetryState state(load_telemetry_snapshot());
  // No counts and no reports; a time alone is not worth sending.
  state.update([](TelemetrySnapshot& s) {
    s.metrics.last_event_at = "2026-01-01T00:00:00+00:00";
    return true;
  });
  kestro::test::block_on(rt, upload_usage_metrics(state));
  kestro::test::block_on(rt, upload_crash_reports(state));

  record_telemetry(state, UsageCounter::Session, 1);
  box.set_preferences(false, true);
  ASSERT_TRUE(record_crash_report(state, "boom", std::nullopt));
  // Now there is data but no place to send it: an address of blanks counts the same as an unset
  // variable.
  box.sandbox.env().set(kUsageMetricsUrlVar, "   ");
  box.sandbox.env().unset(kCrashReportsUrlVar);
  kestro::test::block_on(rt, upload_usage_metrics(state));
  kestro::test::block_on(rt, upload_crash_reports(state));
  EXPECT_EQ(sink.connection_count(), 0u);
}

TEST_F(UploadFixture, CrashReportsGoWithTheirInstallIdAndAreRemovedAfter) {
  sink.route("POST", "/crashes", Reply::with_status(204));
  box.set_preferences(false, true);
  TelemetryState state(load_telemetry_snapshot());
  ASSERT_TRUE(record_crash_report(state, "one", std::nullopt));
  ASSERT_TRUE(record_crash_report(state, "two", std::nullopt));
  const TelemetrySnapshot before = state.snapshot();
  kestro::test::block_on(rt, upload_crash_reports(state));
  ASSERT_EQ(sink.request_count(), 1u);
  const auto body = json::parse<CrashReportUpload>(sink.requests()[0].body);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(body->install_id, before.install_id);
  // Vector equality also fixes the order: "one" goes before "two", both in a single request.
  EXPECT_EQ(body->reports, before.crash_reports);
  EXPECT_EQ(body->app_version, "3.2.3");
  EXPECT_TRUE(box.stored().crash_reports.empty());
}

}  // namespace
}  // namespace kestro::telemetry
