/*
 * Checks what application setup leaves behind: the managed states in one fixed order, a visible
 * main window, and telemetry sent only when the captures ask for it. The setup tests take a ready
 * app from AppHarness, or build a HeadlessShell and an App and call setup_app themselves to choose
 * the captures or leave the window out. Each declares its Sandbox first, so it is destroyed last,
 * after the app that ran in it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/app/configuration.hpp"
#include "core/app/run.hpp"
#include "core/app/setup.hpp"
#include "core/shell/restart_state.hpp"
#include "core/telemetry/telemetry_store.hpp"
#include "support/app_harness.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"

namespace kestro::app {
namespace {

// The registration order of every managed state of the launcher.
const std::vector<std::string> kStateOrder = {
    "TelemetryState", "RestartState",           "ActivityEventsState", "DownloadManager",
    "VerifierState",  "RepairerState",          "ApiClient",           "AuthSession",
    "AccountsState",  "LauncherState",          "GameProcesses",       "PlaySessionsState",
    "UpdaterState",   "DiscordState",           "RepoState",           "NetworkState",
    "NewsCacheState", "ServerStatusCacheState", "SettingsNoticeState"};

TEST(SetupHook, RegistersTheStatesInTheirFixedOrder) {
  test::Sandbox sandbox;
  test::AppHarness h;
  // The list kestro-invoke --list prints without starting anything is the one registered.
  std::vector<std::string> listed;
  for (auto name : managed_state_names()) listed.emplace_back(name);
  EXPECT_EQ(listed, kStateOrder);
  // Checked against the same literal list and not just against each other, so a state moved or
  // dropped in both places is noticed too.
  EXPECT_EQ(h.app().states().names(), kStateOrder);
  auto* restart = h.app().try_state<shell::RestartState>();
  ASSERT_NE(restart, nullptr);
  EXPECT_FALSE(restart->restarting());
}

TEST(SetupHook, ShowsTheMainWindowAndCopesWithoutOne) {
  test::Sandbox sandbox;
  test::AppHarness h;
  EXPECT_TRUE(h.shell().headless_window("main")->flags().visible);

  tools::HeadlessShell shell;  // no window at all
  dispatch::App app(shell, build_app_context(), dispatch::CommandTable{}, {.workers = 1, .blocking_threads = 1});
  // Setup has to succeed with no window named main, and the lookup after it shows that the states
  // were registered all the same.
  EXPECT_TRUE(setup_app(app, SetupCaptures{}).has_value());
  EXPECT_NE(app.try_state<shell::RestartState>(), nullptr);
}

TEST(SetupHook, CountsTheSessionAndStartsTheUploadsByTheFlagsReadAtStart) {
  test::Sandbox sandbox;
  test::LoopbackServer sink;
  sink.route("POST", "*", test::Reply::with_status(204));
  sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "127.0.0.1");
  sandbox.env().set("KESTRO_LAUNCHER_USAGE_METRICS_URL", sink.url("/metrics"));
  sandbox.env().set("KESTRO_LAUNCHER_CRASH_REPORTS_URL", sink.url("/crashes"));
  {
    // The run with default captures has a scope of its own, so its app is destroyed before the
    // sink's connections are counted.
    tools::HeadlessShell shell;
    dispatch::App app(shell, build_app_context(), dispatch::CommandTable{}, {.workers = 1, .blocking_threads = 1});
    ASSERT_TRUE(setup_app(app, SetupCaptures{}).has_value());
    auto* telemetry = app.try_state<telemetry::TelemetryState>();
    ASSERT_NE(telemetry, nullptr);
    EXPECT_EQ(telemetry->snapshot().metrics, telemetry::UsageMetrics{});
  }
  EXPECT_EQ(sink.connection_count(), 0u);

  SetupCaptures captures;
  // The body checked below must say sessionCount 1, so the snapshot loaded here may bring no
  // session along from the first app.
  captures.telemetry.emplace(telemetry::load_telemetry_snapshot());
  captures.enable_usage_metrics = true;
  captures.enable_crash_reports = true;
  tools::HeadlessShell shell;
  dispatch::App app(shell, build_app_context(), dispatch::CommandTable{}, {.workers = 1, .blocking_threads = 1});
  ASSERT_TRUE(setup_app(app, captures).has_value());
  // The upload is not finished when setup_app returns, so wait for it; on an empty list
  // requests.at(0) would throw.
  ASSERT_TRUE(sink.wait_for_requests(1));
  const auto requests = sink.requests();
  EXPECT_EQ(requests.at(0).path, "/metrics");
  EXPECT_NE(requests.at(0).body.find(R"("sessionCount":1,"gameLaunches":0)"), std::string::npos) << requests.at(0).body;
  // Once sent, the session is taken off the registered store (no crash report: nothing else to send).
  EXPECT_TRUE(test::eventually(
      [&] { return app.try_state<telemetry::TelemetryState>()->snapshot().metrics.session_count == 0; }));
  EXPECT_EQ(app.try_state<telemetry::TelemetryState>()->snapshot().metrics, telemetry::UsageMetrics{});
  EXPECT_EQ(sink.request_count(), 1u);
}

TEST(RestartState, CopiesShareTheFlag) {
  shell::RestartState a;
  // Copied before the flag is set: a copy with a flag of its own would still read false below.
  const shell::RestartState b = a;
  a.mark_restarting();
  EXPECT_TRUE(b.restarting());
}

}  // namespace
}  // namespace kestro::app
