#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app/configuration.hpp"
#include "core/shell/restart_state.hpp"
#include "core/app/run.hpp"
#include "core/app/setup.hpp"
#include "support/app_harness.hpp"
#include "support/sandbox.hpp"

namespace kestro::app {
namespace {

// The registration order of every managed state of the launcher.
const std::vector<std::string> kStateOrder = {
    "TelemetryState", "RestartState",  "ActivityEventsState", "DownloadManager", "VerifierState", "RepairerState",
    "ApiClient",      "AuthSession",   "AccountsState",       "LauncherState",   "PlaySessionsState",
    "UpdaterState",   "DiscordState",  "RepoState",           "NetworkState",    "NewsCacheState",
    "ServerStatusCacheState"};

TEST(SetupHook, RegistersTheStatesInTheirFixedOrder) {
  test::Sandbox sandbox;
  test::AppHarness h;
  const auto names = h.app().states().names();
  // Whatever subset exists so far comes in the launcher's order, each once.
  auto next = kStateOrder.begin();
  for (const auto& name : names) {
    next = std::find(next, kStateOrder.end(), name);
    ASSERT_NE(next, kStateOrder.end()) << name << " is unknown or out of order";
    ++next;
  }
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
  EXPECT_TRUE(setup_app(app, SetupCaptures{}).has_value());
  EXPECT_NE(app.try_state<shell::RestartState>(), nullptr);
}

TEST(RestartState, CopiesShareTheFlag) {
  shell::RestartState a;
  const shell::RestartState b = a;
  a.mark_restarting();
  EXPECT_TRUE(b.restarting());
}

TEST(TelemetryFile, BesideTheSettingsFileElseInTheTemporaryFolder) {
  test::Sandbox sandbox;
  EXPECT_EQ(telemetry_file_path(), sandbox.config_dir() / "telemetry.json");

  sandbox.env().unset("KESTRO_LAUNCHER_CONFIG_DIR");
  sandbox.env().unset("XDG_CONFIG_HOME");
  sandbox.env().unset("HOME");
  sandbox.env().set("TMPDIR", sandbox.root().string());
  EXPECT_EQ(telemetry_file_path(), sandbox.root() / "kestro-launcher-telemetry.json");
}

}  // namespace
}  // namespace kestro::app
