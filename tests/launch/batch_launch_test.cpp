/*
 * Runs batches of account launches and checks the limits, the progress and the refusals around
 * them. A test first scripts the shared instances with a launch time, failures or lost races, then
 * runs a batch through the fixture. It then compares what the batch left behind: the returned
 * result, the emitted events, the recorded starts and the stored accounts. The limits have a table
 * of their own, which needs no fixture. Gaps between starts are checked by lower bounds, so a slow
 * machine does not break them.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/json/json.hpp"
#include "core/launch/commands/batch_launch.hpp"
#include "launch/play_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"

namespace kestro::launch {
namespace {

using testing::Clock;

struct BatchLaunchTest : testing::PlayFixture {
  // Leaving out the config is not the same as passing zeros: for three accounts the limits table
  // gives a delay of 1000 without a config and 500 for zeros.
  Expected<BatchLaunchResult, dispatch::Rejection> batch(std::vector<std::string> ids,
                                                         std::optional<BatchLaunchConfig> config = std::nullopt,
                                                         std::string uid = "vizoz") {
    return run(batch_launch_game(services, std::move(uid), std::move(ids), config));
  }

  // Reads the emitted payloads back in order. One that does not parse fails the test and is
  // dropped, so the list also comes out shorter than the number of events.
  std::vector<BatchLaunchProgress> progress() const {
    std::vector<BatchLaunchProgress> out;
    for (const auto& e : events_named("batch-launch-progress")) {
      auto p = json::parse<BatchLaunchProgress>(e.payload);
      EXPECT_TRUE(p.has_value()) << e.payload;
      if (p) out.push_back(*p);
    }
    return out;
  }
};

// In each expected pair the first number is how many launches may run at once, the second the
// delay in milliseconds. Zeros are raised to 1 and 500, and 100 at once is cut to 50 even for two
// accounts. A single account may keep a delay of 0, as no second start has to be spaced from it,
// but 60000 is still cut to 10000.
TEST(BatchLimits, Table) {
  struct Case {
    std::optional<BatchLaunchConfig> config;
    std::size_t accounts;
    BatchLimits expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 3, {1, 1000}},
      {BatchLaunchConfig{0, 0}, 3, {1, 500}},
      {BatchLaunchConfig{100, 500}, 2, {50, 500}},
      {BatchLaunchConfig{3, 501}, 3, {3, 501}},
      {BatchLaunchConfig{1, 60000}, 2, {1, 10000}},
      {BatchLaunchConfig{1, 0}, 1, {1, 0}},
      {BatchLaunchConfig{1, 60000}, 1, {1, 10000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effective_batch_limits(c.config, c.accounts), c.expected)
        << (c.config ? json::to_compact(*c.config) : "none") << " x" << c.accounts;
  }
}

TEST_F(BatchLaunchTest, OneAtATimeHalfASecondApartWithProgress) {
  // closeOnLaunch has to be on here, or the check for exit requests at the end would prove
  // nothing. The usage metrics are on for the launch count.
  write_settings(R"({"closeOnLaunch":true,"telemetryPreferences":{"enableUsageMetrics":true}})");
  const auto result = batch({"a1", "a2", "a3"}, BatchLaunchConfig{0, 0});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->total, 3u);
  EXPECT_EQ(result->succeeded, 3u);
  EXPECT_EQ(result->failed, 0u);
  ASSERT_EQ(result->results.size(), 3u);
  EXPECT_EQ(result->results[0].account_id, "a1");
  EXPECT_EQ(result->results[2].account_id, "a3");
  // The whole text is compared, so a success must carry the instance in the same form as
  // running_instance_json and must have no error member.
  EXPECT_EQ(json::to_compact(result->results[0]), R"({"accountId":"a1","success":true,"instance":)" +
                                                      launch::running_instance_json(*result->results[0].instance) +
                                                      "}");

  const auto starts = instances.starts_copy();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_GE(starts[1].at - starts[0].at, std::chrono::milliseconds(500));
  EXPECT_GE(starts[2].at - starts[1].at, std::chrono::milliseconds(500));
  EXPECT_EQ(instances.max_in_flight, 1);

  const auto events = progress();
  // Three accounts give four events: one with zero counts and no result before the first launch,
  // then one after each account.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events_named("batch-launch-progress")[0].payload,
            R"({"gameUid":"vizoz","total":3,"completed":0,"succeeded":0,"failed":0})");
  // Event i follows the account at i - 1: event 2 says two completed and carries the result of a2.
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].completed, i);
    EXPECT_EQ(events[i].succeeded, i);
    EXPECT_EQ(events[i].result, result->results[i - 1]);
  }

  for (const char* id : {"a1", "a2", "a3"}) {
    EXPECT_TRUE(stored(id)->is_in_use) << id;
    EXPECT_TRUE(stored(id)->last_used_at.has_value()) << id;
  }
  EXPECT_EQ(activity_events().size(), 3u);
  EXPECT_EQ(telemetry.snapshot().metrics.game_launches, 3u);
  // A batch never closes the launcher: a look for what must not come (a close comes half a second
  // after a launch's answer), so a short one cannot fail on a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(exit_requests, 0);
}

TEST_F(BatchLaunchTest, SeveralInFlightEachAfterOneDelay) {
  // A launch must outlast the delay for all three to overlap: a1 runs until about 800 ms, while
  // the others start at about 500. With a launch shorter than the delay, a1 would be done before
  // they begin.
  instances.launch_time = std::chrono::milliseconds(800);
  const auto result = batch({"a1", "a2", "a3"}, BatchLaunchConfig{3, 500});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->succeeded, 3u);
  const auto starts = instances.starts_copy();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].account_id, "a1");
  // The second and third wait one delay each (not two for the third) and then run together.
  EXPECT_EQ(instances.max_in_flight, 3);
  // Both gaps are measured from the first start. Which of a2 and a3 comes first is left open,
  // since they wait side by side.
  for (std::size_t i = 1; i < 3; ++i) EXPECT_GE(starts[i].at - starts[0].at, std::chrono::milliseconds(500));
}

TEST_F(BatchLaunchTest, FailedAccountsAreReportedAndFreedDuplicatesLaunchOnce) {
  instances.failures.emplace("a2", launch::ExecutableResolution{launch::ExecutableError::ExecutableNotFound});
  instances.raced.insert("a3");
  // The second a1 is dropped and the first keeps its place, so four ids give a total of 3 and a3
  // stands at index 2 of the results.
  const auto result = batch({"a1", "a2", "a1", "a3"}, BatchLaunchConfig{1, 500});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->total, 3u);
  EXPECT_EQ(result->succeeded, 1u);
  EXPECT_EQ(result->failed, 2u);
  ASSERT_EQ(result->results.size(), 3u);
  EXPECT_EQ(json::to_compact(result->results[1]),
            R"js({"accountId":"a2","success":false,"error":"ExecutableResolution(ExecutableNotFound)"})js");

  std::vector<std::string> started;
  for (const auto& s : instances.starts_copy()) started.push_back(s.account_id);
  // The failure of a2 does not end the batch: a3 is still started after it.
  EXPECT_EQ(started, (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_TRUE(stored("a1")->is_in_use);
  EXPECT_FALSE(stored("a2")->is_in_use);
  // a3 lost to another launch whose instance runs: its mark stays.
  EXPECT_TRUE(stored("a3")->is_in_use);
  EXPECT_FALSE(stored("a2")->last_used_at.has_value());
  // One success out of three starts gives one activity event; neither the failure nor the lost
  // race adds another.
  EXPECT_EQ(activity_events().size(), 1u);
}

TEST_F(BatchLaunchTest, RefusalsBeforeAnythingStarts) {
  // The capture has to exist before the first batch runs, because the skip messages of all rows
  // are compared together at the end.
  test::LogCapture logs(log::Level::Warn);
  // Each refusal carries a code beside its text, so that the page words it in the player's
  // language; a game-level check the code and variant its launch issue has.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> ids;
    std::string uid;
    dispatch::Rejection expected;
  };
  const std::vector<Case> cases = {
      {"no ids", [] {}, {}, "vizoz", {"NO_ACCOUNTS_PROVIDED", "No accounts provided for batch launch"}},
      {"unknown game", [] {}, {"a1"}, "nope", {"GAME_NOT_FOUND", "Game not found: nope"}},
      {"unknown and other-game ids",
       [] {},
       {"zz", "r1"},
       "vizoz",
       {"NO_LAUNCHABLE_ACCOUNT", "No available accounts for this game"}},
      {"busy account",
       [this] {
         launcher.insert_instance(launch::RunningInstance{"i1", "vizoz", "a1", 5, 41000, 1});
       },
       {"a1"},
       "vizoz",
       {"NO_LAUNCHABLE_ACCOUNT", "No available accounts for this game"}},
      {"not installed",
       [this] { set_game([](auto& g) { g.status = catalog::GameStatus::NotInstalled; }); },
       {"a2"},
       "vizoz",
       {"GAME_NOT_INSTALLED", "Preflight failed: GameNotInstalled"}},
      {"paused download",
       [this] {
         auto handle = std::make_shared<gamefiles::DownloadHandle>("vizoz", 1, std::nullopt);
         handle->paused = true;
         downloads.write_active([&](auto& active) { active["vizoz"] = gamefiles::ActiveDownload{handle}; });
       },
       {"a2"},
       "vizoz",
       {"GAME_BUSY", "Preflight failed: GameBusy(Paused)", {{"variant", "paused"}}}},
  };
  for (const Case& c : cases) {
    // The rows share one fixture and nothing is undone between them, so their order matters. Once
    // a1 is busy it stays so, which is why the later rows use a2. The last row expects the paused
    // download to be named although the row before marked the game as not installed.
    c.arrange();
    const auto result = batch(c.ids, std::nullopt, c.uid);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
  }
  // A refused batch does not even send the opening event with zero counts, and a2, which got as
  // far as the preflight, is not left marked as in use.
  EXPECT_TRUE(instances.starts_copy().empty());
  EXPECT_TRUE(events_named("batch-launch-progress").empty());
  EXPECT_FALSE(stored("a2")->is_in_use);
  // The list is exact: the rows without ids and with an unknown game must log no skip, and the
  // rows with a2 none either.
  EXPECT_EQ(logs.messages_containing("skipping in batch"),
            (std::vector<std::string>{"Account zz not found for game vizoz, skipping in batch",
                                      "Account r1 not found for game vizoz, skipping in batch",
                                      "Account a1 is already in use, skipping in batch"}));
}

}  // namespace
}  // namespace kestro::launch
