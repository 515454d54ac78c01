/*
 * Runs the update check of the launcher's start against a fake feed and looks at what it leaves
 * behind: the stored state, the events sent to the UI, the log lines and the requests that reached
 * the server. The fixture calls the check directly and without delay, so a test can first change
 * the settings file, the environment or the feed. The last test builds a harness with the default
 * configuration and waits for the check that the application starts by itself. A check may skip,
 * refuse or announce a release, but it must not fetch the package.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app/configuration.hpp"
#include "core/json/json.hpp"
#include "core/updater/updater_commands.hpp"
#include "core/updater/updater_state.hpp"
#include "support/app_harness.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/trust_test_ca.hpp"
#include "support/update_feed.hpp"
#include "support/wait.hpp"

namespace kestro::updater {
namespace {

// Holds the feed, the signing key and one application that trusts this key. Members are destroyed
// in reverse order, so the harness goes before the feed, the keys and the sandbox it works with.
class StartupCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.env().set("KESTRO_LAUNCHER_UPDATE_URL", feed_.feed_url());
    auto context = app::build_app_context();
    // The key has to be set before the context is moved into the harness. Releases signed with
    // key_ are then accepted, and those of another key are refused.
    context.plugins.updater.pubkey = key_.public_key_config();
    dispatch::CommandTable table;
    h_ = std::make_unique<test::AppHarness>(std::move(table), std::move(context));
    h_->app().states().manage(state_);
    const auto package = test::make_launcher_package("#!/bin/sh\n");
    // By default the feed holds a release newer than the running 3.2.3. A test that needs another
    // one replaces it.
    feed_.offer("9.1.0", package, key_.sign_release(package, "9.1.0"));
  }

  void run_check() {
    // The call returns when the check has finished, so the assertions after it need no waiting.
    h_->app().runtime().block_on(check_updates_on_startup(h_->app(), state_, std::chrono::seconds(0)));
  }
  void write_settings(const std::string& text) { test::write_file(sandbox_.config_dir() / "settings.json", text); }
  std::string state_text() const { return json::to_compact(state_->get_state()); }
  // Counts the events whose name starts with "update-"; 0 means the UI was told nothing.
  std::size_t update_events() const {
    std::size_t n = 0;
    for (const auto& e : h_->shell().emitted()) n += e.name.starts_with("update-") ? 1 : 0;
    return n;
  }

  test::Sandbox sandbox_;
  test::TrustTestCa trust_;
  test::TestSigningKey key_;
  test::FakeUpdateFeed feed_;
  test::LogCapture log_{log::Level::Info};
  std::unique_ptr<test::AppHarness> h_;
  std::shared_ptr<UpdaterState> state_ = std::make_shared<UpdaterState>();
};

// Compared as exact text, so the order of the fields and the nulls count too.
constexpr const char* kIdle = R"({"status":"idle","updateInfo":null,"downloadProgress":null,"lastError":null})";

TEST_F(StartupCheck, DisabledInSettingsAsksNothing) {
  write_settings(R"({"checkUpdatesOnStart": false})");
  run_check();
  // The log line shows that the check ran and stopped at the setting. A request count of 0 alone
  // would also fit a check that never started.
  EXPECT_EQ(log_.messages_containing("Update checking disabled in settings").size(), 1u);
  EXPECT_EQ(feed_.server().request_count(), 0u);
  EXPECT_EQ(state_text(), kIdle);
}

// Broken settings do not fall back to defaults: the check ends before it asks the feed.
TEST_F(StartupCheck, UnreadableSettingsLeaveTheStateIdle) {
  write_settings("{not json");
  run_check();
  const auto lines = log_.messages_containing("Failed to load settings for update check: JSON error");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(feed_.server().request_count(), 0u);
  EXPECT_EQ(state_text(), kIdle);
}

TEST_F(StartupCheck, FeedDownIsStoredButNotSent) {
  feed_.set_feed(test::Reply::dropped());
  run_check();
  const auto s = nlohmann::json::parse(state_text());
  EXPECT_EQ(s["status"], "error");
  EXPECT_TRUE(s["lastError"].get<std::string>().starts_with("Update check failed: ")) << s["lastError"];
  // A failed check at start is kept in the state and the log, but unlike the check_for_updates
  // command it sends no update-error.
  EXPECT_EQ(update_events(), 0u);
  EXPECT_EQ(log_.messages_containing("Failed to check for updates on startup: ").size(), 1u);
}

TEST_F(StartupCheck, NewerReleaseIsAnnouncedAndNothingDownloaded) {
  run_check();
  const auto s = state_->get_state();
  EXPECT_EQ(s.status, UpdateStatus::Available);
  ASSERT_TRUE(s.update_info);
  const auto events = h_->shell().emitted();
  ASSERT_EQ(update_events(), 1u);
  EXPECT_EQ(events.back().name, "update-available");
  EXPECT_EQ(events.back().payload, json::to_compact(*s.update_info));
  EXPECT_EQ(feed_.requests_for("/packages/kestro-launcher.tar.gz"), 0u);
  EXPECT_EQ(log_.messages_containing("Update available on startup: 3.2.3 -> 9.1.0").size(), 1u);

  // Nothing newer: up to date, silently, the information left as it was.
  const auto package = test::make_launcher_package("#!/bin/sh\n");
  // The offered version equals the running one, and equal does not count as newer.
  feed_.offer("3.2.3", package, key_.sign_release(package, "3.2.3"));
  run_check();
  EXPECT_EQ(state_->get_status(), UpdateStatus::UpToDate);
  EXPECT_TRUE(state_->get_state().update_info);
  EXPECT_EQ(update_events(), 1u);
}

TEST_F(StartupCheck, OfflineAsksNothing) {
  for (const bool by_setting : {true, false}) {
    // The second pass writes settings without offlineMode, so only the environment variable can
    // cause the second skip. That makes one log line for each of the two ways.
    write_settings(by_setting ? R"({"offlineMode": true})" : "{}");
    if (!by_setting) sandbox_.env().set("KESTRO_LAUNCHER_OFFLINE_MODE", "on");
    run_check();
  }
  EXPECT_EQ(log_.messages_containing("Update checking skipped in offline mode").size(), 2u);
  EXPECT_EQ(feed_.server().request_count(), 0u);
  EXPECT_EQ(state_text(), kIdle);
}

// A release whose signature names another key is never offered, from the first check on.
TEST_F(StartupCheck, AReleaseSignedWithAnotherKeyIsNotOffered) {
  test::TestSigningKey other;
  const auto package = test::make_launcher_package("#!/bin/sh\n");
  feed_.offer("9.1.0", package, other.sign_release(package, "9.1.0"));
  run_check();
  // A refused release ends as up to date, not as an error.
  EXPECT_EQ(state_->get_status(), UpdateStatus::UpToDate);
  EXPECT_EQ(update_events(), 0u);
  EXPECT_EQ(
      log_.messages_containing("Update 9.1.0 refused before download: the package is signed with another key").size(),
      1u);
  EXPECT_EQ(feed_.requests_for("/packages/kestro-launcher.tar.gz"), 0u);
}

// The setup hook starts the check itself, two seconds after start. (The feed's release is signed
// with a key of the test's own, which the launcher as shipped does not trust: it is refused.)
TEST(StartupCheckFromSetup, RunsOnceAfterStart) {
  test::Sandbox sandbox;
  test::TrustTestCa trust;
  test::FakeUpdateFeed feed;
  test::TestSigningKey key;
  const auto package = test::make_launcher_package("#!/bin/sh\n");
  feed.offer("9.1.0", package, key.sign_release(package, "9.1.0"));
  sandbox.env().set("KESTRO_LAUNCHER_UPDATE_URL", feed.feed_url());
  test::AppHarness h;
  // The check starts on its own after a delay, so the state is polled. Once it reads upToDate the
  // check is over, and the request counts below can be compared exactly.
  ASSERT_TRUE(
      test::eventually([&] { return nlohmann::json::parse(h.call("get_update_state").json)["status"] == "upToDate"; }));
  EXPECT_EQ(feed.requests_for("/launcher/update.json"), 1u);
  EXPECT_EQ(feed.requests_for("/packages/kestro-launcher.tar.gz"), 0u);
}

}  // namespace
}  // namespace kestro::updater
