#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/json/json.hpp"
#include "core/launch/commands/batch_launch.hpp"
#include "core/launch/commands/launch_game.hpp"
#include "core/launch/launch_checks.hpp"
#include "launch/play_fixture.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"

namespace kestro::launch {
namespace {

using testing::Clock;

struct LaunchGameTest : testing::PlayFixture {
  Expected<LaunchGameResult, std::string> launch(std::string uid, std::optional<std::string> account = std::nullopt) {
    return run(launch_game(services, std::move(uid), std::move(account)));
  }
};

TEST_F(LaunchGameTest, SuccessRecordsTheLaunchAndClosesHalfASecondLater) {
  write_settings(R"({"closeOnLaunch":true,"telemetryPreferences":{"enableUsageMetrics":true}})");
  accounts.write_accounts([](auto& list) {
    list[1].is_selected = true;
    list[1].nickname = "Scouty";
  });
  const auto before = Clock::now();
  const auto result = launch("vizoz");
  ASSERT_TRUE(result.has_value()) << result.error();

  // The selected account, started with the fixed handshake time.
  EXPECT_EQ(result->instance.account_id, "a2");
  EXPECT_EQ(instances.timeouts, std::vector<std::uint64_t>{30});
  EXPECT_EQ(json::to_compact(*result),
            R"({"instance":)" + launch::running_instance_json(result->instance) + R"(,"shouldCloseLauncher":true})");

  const auto account = stored("a2");
  EXPECT_TRUE(account->is_in_use);
  EXPECT_EQ(account->last_used_at, result->instance.started_at);
  EXPECT_NE(test::read_file(sandbox.config_dir() / "accounts.json").find("\"lastUsedAt\": 1700000001"),
            std::string::npos);

  const auto recorded = activity_events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].event_type, activity::ActivityEventType::GameLaunched);
  EXPECT_EQ(recorded[0].data.game_name, "Vizoz");
  EXPECT_EQ(recorded[0].data.account_id, "a2");
  EXPECT_EQ(recorded[0].data.account_name, "Scouty");
  EXPECT_EQ(telemetry.snapshot().metrics.game_launches, 1u);

  // The exit request comes from a task of its own, after the answer.
  ASSERT_TRUE(test::eventually([&] { return exit_requests != 0; }));
  ASSERT_EQ(exit_requests, 1);
  std::lock_guard lock(events_mu);
  EXPECT_GE(*exit_at - before, std::chrono::milliseconds(500));
}

TEST_F(LaunchGameTest, StaysOpenAndCountsNothingByDefault) {
  const auto result = launch("vizoz", "  a3 ");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->instance.account_id, "a3");
  EXPECT_FALSE(result->should_close_launcher);
  EXPECT_EQ(telemetry.snapshot().metrics.game_launches, 0u);
  // No exit request, which would come half a second after the answer: a look for what must not
  // come, so a short one cannot fail on a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(exit_requests, 0);
}

TEST_F(LaunchGameTest, Refusals) {
  const auto issue = [](const launch::LaunchIssue& i) { return launch::issue_text(i); };
  using launch::LaunchCheckError;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string uid;
    std::optional<std::string> account;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unknown game", [] {}, "nope", std::nullopt, "Game not found: nope"},
      {"accounts only for another game",
       [this] {
         accounts.write_accounts([](auto& list) {
           list.resize(0);
           list.push_back(account("r1", "river", "x"));
         });
       },
       "vizoz", std::nullopt,
       R"({"code":"NO_ACCOUNTS","message":"No accounts available","tip":"No launch profile is currently available for this game.","suggestedAction":null})"},
      {"account of another game", [] {}, "vizoz", "r1",
       issue(launch::account_choice_issue(launch::AccountChoiceError::AccountNotFound))},
      {"paused download",
       [this] {
         downloads.write_queue([](auto& queue) {
           gamefiles::PersistedDownload entry;
           entry.game_uid = "vizoz";
           entry.is_paused = true;
           queue.insert_or_assign("vizoz", entry);
         });
       },
       "vizoz", std::nullopt, issue(launch::launch_error_details(LaunchCheckError::busy(catalog::GameStatus::Paused)))},
      {"blank install path", [this] { set_game([](auto& g) { g.settings.install_path = "   "; }); }, "vizoz", "a1",
       issue(launch::launch_error_details(LaunchCheckError{LaunchCheckError::Kind::InstallPathMissing}))},
      {"instance found by the last look", [this] { instances.running_anyway.insert("a1"); }, "vizoz", "a1",
       R"({"code":"ACCOUNT_IN_USE","message":"Account pilot is already in use","tip":"This launch profile is already running in another game instance.","suggestedAction":null,"params":{"account":"pilot","variant":"running"}})"},
      {"instance launch fails",
       [this] {
         instances.failures.emplace("a1", launch::RpcStartFailed{{launch::RpcKind::Standard, 0, "bind refused"}});
       },
       "vizoz", "a1",
       issue(launch::launch_error_issue(launch::RpcStartFailed{{launch::RpcKind::Standard, 0, "bind refused"}}))},
  };
  for (const Case& c : cases) {
    downloads.write_queue([](auto& queue) { queue = gamefiles::DownloadQueueMap{}; });
    instances.running_anyway.clear();
    set_game([this](auto& g) { g.settings.install_path = install.string(); });
    reset_accounts();
    c.arrange();
    const auto result = launch(c.uid, c.account);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    // Nothing of a refused launch stays behind.
    for (const auto& a : accounts.clone_account_list()) EXPECT_FALSE(a.is_in_use) << c.what << " " << a.id;
    EXPECT_TRUE(activity_events().empty()) << c.what;
  }
  EXPECT_TRUE(launcher.instances().empty());
}

// A game being moved, uninstalled or repaired is not launched (its process would write into a
// folder on its way elsewhere or away), alone or in a batch; and while a launch is under way, no
// move, uninstall or repair of its game starts.
TEST_F(LaunchGameTest, WorkInTheGameFolderAndALaunchHoldEachOtherOff) {
  struct Case {
    catalog::GameUse use;
    const char* expected;
    dispatch::Rejection batch_expected;
  };
  const Case cases[] = {
      {catalog::GameUse::Moving,
       R"({"code":"GAME_BUSY","message":"Game is being moved","tip":"Wait for the move to complete before launching.","suggestedAction":null,"params":{"variant":"moving"}})",
       {"GAME_BUSY", "Preflight failed: GameBusy(Moving)", {{"variant", "moving"}}}},
      {catalog::GameUse::Uninstalling,
       R"({"code":"GAME_BUSY","message":"Game is being uninstalled","tip":"Wait for the uninstall to complete before launching.","suggestedAction":null,"params":{"variant":"uninstalling"}})",
       {"GAME_BUSY", "Preflight failed: GameBusy(Uninstalling)", {{"variant", "uninstalling"}}}},
      {catalog::GameUse::Repairing,
       R"({"code":"GAME_BUSY","message":"Game is being repaired","tip":"Wait for the repair to complete before launching.","suggestedAction":null,"params":{"variant":"repairing"}})",
       {"GAME_BUSY", "Preflight failed: GameBusy(Repairing)", {{"variant", "repairing"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch_expected.message);
    auto claim = repo.use_checks().claim("vizoz", c.use);
    ASSERT_TRUE(claim);
    const auto alone = launch("vizoz", "a1");
    ASSERT_FALSE(alone.has_value());
    EXPECT_EQ(alone.error(), c.expected);
    const auto batch = run(batch_launch_game(services, "vizoz", {"a1", "a2"}, std::nullopt));
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error(), c.batch_expected);
  }
  EXPECT_TRUE(instances.starts_copy().empty());
  for (const auto& a : accounts.clone_account_list()) EXPECT_FALSE(a.is_in_use) << a.id;

  // The other way round: what claims the game while its launch is under way is refused.
  std::vector<std::optional<catalog::GameUse>> refusals;
  instances.while_launching = [&] {
    const auto claim = repo.use_checks().claim("vizoz", catalog::GameUse::Moving);
    refusals.push_back(claim ? std::nullopt : std::optional(claim.error()));
  };
  ASSERT_TRUE(launch("vizoz", "a1").has_value());
  ASSERT_TRUE(run(batch_launch_game(services, "vizoz", {"a2", "a3"}, BatchLaunchConfig{2, 0})).has_value());
  EXPECT_EQ(refusals, std::vector<std::optional<catalog::GameUse>>(3, catalog::GameUse::Running));
  // Once the launches are over, the game is held only by what runs (which the running-instance
  // check of the application answers; this fixture has none).
  EXPECT_FALSE(repo.use_checks().current_use("vizoz"));
}

TEST_F(LaunchGameTest, InUseMarksFollowTheRegistry) {
  // A stale mark with no instance behind it does not block the account...
  accounts.write_accounts([](auto& list) { list[0].is_in_use = true; });
  ASSERT_TRUE(launch("vizoz", "a1").has_value());
  // ...and a registered instance does.
  const auto again = launch("vizoz", "a1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), launch::issue_text(launch::account_choice_issue(launch::AccountChoiceError::AccountInUse)));

  // A launch that loses the race to another launch of the same account keeps the winner's mark.
  instances.raced.insert("a2");
  const auto lost = launch("vizoz", "a2");
  ASSERT_FALSE(lost.has_value());
  EXPECT_NE(lost.error().find(R"("code":"LAUNCH_FAILED")"), std::string::npos) << lost.error();
  EXPECT_TRUE(stored("a2")->is_in_use);
}

}  // namespace
}  // namespace kestro::launch
