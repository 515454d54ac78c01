/*
 * Checks how online state, the offline switch and the cached-data mark are reported and changed.
 * Some tests go through the app's commands and read JSON; others run check_connectivity directly
 * on a NetworkState, where a time limit or an overlapping call can be arranged. Checks that need
 * an answer are pointed at a loopback server through the health URL variable, and the tests
 * compare both the returned verdict and the recorded status.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/session/network_state.hpp"
#include "core/settings/settings_store.hpp"
#include "core/util/time.hpp"
#include "support/app_harness.hpp"
#include "support/block_on.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"
#include "support/trust_test_ca.hpp"

namespace kestro::test {
namespace {

using session::NetworkState;

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. Text that
// is not JSON makes parse throw, which also fails the test.
nlohmann::json status_json(AppHarness& h) {
  const shell::Answer a = h.call("get_network_status");
  EXPECT_TRUE(a.ok) << a.json;
  return nlohmann::json::parse(a.json);
}

TEST(NetworkStatus, StartsOnlineWithTheSettingsOfflineFlag) {
  Sandbox sandbox;
  {
    // The inner scope ends this harness before the settings are saved, so the one built below
    // starts from the stored file. Comparing the whole text also pins field names and their order.
    AppHarness h;
    EXPECT_EQ(
        h.call("get_network_status").json,
        R"({"isOnline":true,"offlineModeEnabled":false,"usingCachedData":false,"lastCheckAt":null,"lastErrorKind":null})");
  }
  settings::Settings settings = settings::load_settings_or_default();
  settings.offline_mode = true;
  ASSERT_TRUE(save_settings_blocking(settings));
  // The stored flag is true while the variable says "0"; the status must still report offline mode
  // as enabled.
  sandbox.env().set("KESTRO_LAUNCHER_OFFLINE_MODE", "0");
  AppHarness h;
  EXPECT_EQ(status_json(h)["offlineModeEnabled"], true);
  // Starting in offline mode does not set this mark, unlike switching it on while running.
  EXPECT_EQ(status_json(h)["usingCachedData"], false);
}

TEST(NetworkStatus, OfflineModeSwitchKeepsCachedDataMarked) {
  Sandbox sandbox;
  AppHarness h;
  EXPECT_EQ(h.call("set_offline_mode", R"({"enabled":true})").json, "null");
  EXPECT_EQ(status_json(h)["offlineModeEnabled"], true);
  EXPECT_EQ(status_json(h)["usingCachedData"], true);
  EXPECT_EQ(h.call("set_offline_mode", R"({"enabled":false})").json, "null");
  EXPECT_EQ(status_json(h)["offlineModeEnabled"], false);
  EXPECT_EQ(status_json(h)["usingCachedData"], true);
  // A call without the flag is refused instead of being taken as true or false.
  EXPECT_FALSE(h.call("set_offline_mode", "{}").ok);
}

TEST(NetworkStatus, HealthAnswersDecideOnlineAndAreRecorded) {
  Sandbox sandbox;
  TrustTestCa trust;
  LoopbackServer server(LoopbackServer::Tls::On);
  sandbox.env().set("KESTRO_LAUNCHER_HEALTH_CHECK_URL", server.url("/health"));
  AppHarness h;
  // Offline mode does not stop the check.
  h.call("set_offline_mode", R"({"enabled":true})");
  struct Step {
    Reply reply;
    bool online;
  };
  // An answer such as 404 still proves that the network works, while 503 and a dropped connection
  // count as offline. The 204 after the 503 also shows that a success clears the recorded error.
  const std::vector<Step> steps = {{Reply::with_status(404), true},
                                   {Reply::with_status(503), false},
                                   {Reply::with_status(204), true},
                                   {Reply::with_status(301).with_header("Location", "/elsewhere"), true},
                                   {Reply::dropped(), false}};
  server.route("HEAD", "/elsewhere", Reply::with_status(200));
  for (const Step& step : steps) {
    server.route("HEAD", "/health", step.reply);
    // Taken before the call, so the recorded time cannot be earlier; both may fall in the same
    // millisecond, hence the comparison allows equality.
    const auto before = util::unix_now_millis();
    EXPECT_EQ(h.call("check_connectivity").json, step.online ? "true" : "false") << step.reply.status;
    const auto status = status_json(h);
    EXPECT_EQ(status["isOnline"], step.online);
    EXPECT_GE(status["lastCheckAt"].get<std::int64_t>(), before);
    if (step.online) {
      EXPECT_TRUE(status["lastErrorKind"].is_null());
    } else {
      EXPECT_EQ(status["lastErrorKind"], "connectivity");
    }
    EXPECT_EQ(status["offlineModeEnabled"], true);
  }
  // A plain request of its own: no user agent, unlike the shared policy's requests.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.method, "HEAD");
    EXPECT_FALSE(r.header("user-agent").has_value());
  }
}

TEST(NetworkStatus, UnusableHealthUrlsAndSlowAnswersAreOffline) {
  Sandbox sandbox;
  Runtime rt(Runtime::Options{2, 2});
  LoopbackServer server;
  // The answer takes 20 seconds against a limit of 300 milliseconds, so the time limit decides the
  // result.
  server.route("HEAD", "/slow", Reply::with_status(200).with_delay(std::chrono::seconds(20)));
  for (const std::string& url :
       std::vector<std::string>{"", "not a url", "ftp://127.0.0.1/health", server.url("/slow")}) {
    sandbox.env().set("KESTRO_LAUNCHER_HEALTH_CHECK_URL", url);
    // A new state starts online, so each false comes from this URL's check and not from the one
    // before.
    NetworkState state(false);
    EXPECT_FALSE(block_on(rt, session::check_connectivity(state, std::chrono::milliseconds(300)))) << url;
    EXPECT_EQ(state.status().last_error_kind, session::NetworkErrorKind::Connectivity) << url;
  }
  sandbox.env().unset("KESTRO_LAUNCHER_HEALTH_CHECK_URL");
  EXPECT_EQ(session::health_check_url(), "https://content.kestro.example/health");
}

TEST(NetworkStatus, ConcurrentChecksMakeOneRequest) {
  Sandbox sandbox;
  Runtime rt(Runtime::Options{2, 2});
  LoopbackServer server;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler runs twice. The first run waits for the release; by the second the shared future
  // is ready, so its wait returns at once.
  server.route("HEAD", "/health", [released](const RecordedRequest&) {
    released.wait();
    return Reply::with_status(503);
  });
  sandbox.env().set("KESTRO_LAUNCHER_HEALTH_CHECK_URL", server.url("/health"));
  NetworkState state(false);

  // Needs its own thread, because block_on does not return until the server is released further
  // down.
  auto first = std::async(std::launch::async, [&] { return block_on(rt, session::check_connectivity(state)); });
  // Makes sure the first check is in flight. Otherwise the second could be the one to send the
  // request and wait for a release that comes only after it.
  ASSERT_TRUE(server.wait_for_requests(1));
  // The second check answers the recorded state at once, while the first still waits.
  EXPECT_TRUE(block_on(rt, session::check_connectivity(state)));
  // No check has finished yet, so the true just returned was the starting value, not the outcome
  // of the 503.
  EXPECT_FALSE(state.status().last_check_at.has_value());
  release.set_value();
  // Waiting for the first result before counting shows that the overlapping call sent nothing of
  // its own.
  EXPECT_FALSE(first.get());
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_FALSE(state.status().is_online);
  // The flag is clear again: the next check makes its own request.
  EXPECT_FALSE(block_on(rt, session::check_connectivity(state)));
  EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace kestro::test
