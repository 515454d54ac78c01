/*
 * Drives the Discord presence commands through the application harness and compares their JSON
 * answers. The Presence fixture registers a DiscordState whose clock reads now_, so a test moves
 * time by changing that member and asking again. Commands within a test share that state, and each
 * step builds on the ones before. The current activity and the start times of games are kept
 * apart, which is why elapsed time can outlive an activity.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/diagnostics/diagnostics_commands.hpp"
#include "core/diagnostics/presence.hpp"
#include "support/app_harness.hpp"

namespace kestro::diagnostics {
namespace {

dispatch::CommandTable presence_table() {
  dispatch::CommandTable table;
  register_presence_commands(table);
  return table;
}

// The presence commands on a record whose clock the test sets.
class Presence : public ::testing::Test {
 protected:
  // The lambda reads now_ at each call instead of copying it, so later changes to the member reach
  // the registered state.
  Presence() {
    harness_.app().states().manage(std::make_shared<DiscordState>([this] { return now_.load(); }));
  }
  shell::Answer call(const std::string& name, const std::string& args = "{}") { return harness_.call(name, args); }
  // A refused call is reported but does not stop the test; the caller then gets the error text as
  // the answer.
  std::string ok(const std::string& name, const std::string& args = "{}") {
    const auto answer = call(name, args);
    EXPECT_TRUE(answer.ok) << name << " " << answer.json;
    return answer.json;
  }

  // Declared before harness_ and so destroyed after it: the registered clock refers to now_ while
  // the application may still hold the state. Atomic because commands may run on another thread
  // than the test.
  std::atomic<std::uint64_t> now_{1'000'000};
  test::AppHarness harness_{presence_table()};
};

TEST_F(Presence, ActivityFromSetToClear) {
  EXPECT_EQ(ok("get_discord_state"), R"({"status":"disconnected","enabled":true})");

  // The custom state becomes "state", the game's name goes into "details", and the start is the
  // clock's value, 1000000.
  ok("set_discord_activity", R"({"gameUid":"vizoz-retro","gameName":"Vizoz Retro","customState":"In lobby"})");
  EXPECT_EQ(
      ok("get_discord_state"),
      R"({"status":"connected","enabled":true,"currentActivity":{"state":"In lobby","details":"Playing Vizoz Retro",)"
      R"("startTimestamp":1000000,"largeImageKey":"vizoz_retro","largeImageText":"Vizoz Retro",)"
      R"("smallImageKey":"kestro_launcher","smallImageText":"Kestro Launcher","activityType":"0"},)"
      R"("currentGameUid":"vizoz-retro"})");

  // A second activity for the same game keeps its first start; the state can be replaced.
  now_ += 60;
  ok("set_discord_activity", R"({"gameUid":"vizoz-retro","gameName":"Vizoz Retro","customState":null})");
  ok("update_discord_state", R"({"newState":"Racing"})");
  auto state = nlohmann::json::parse(ok("get_discord_state"));
  EXPECT_EQ(state["currentActivity"]["startTimestamp"], 1'000'000);
  EXPECT_EQ(state["currentActivity"]["state"], "Racing");
  EXPECT_EQ(ok("get_discord_elapsed_time", R"({"gameUid":"vizoz-retro"})"), "60");

  // Clearing without a game keeps the start time and the status.
  ok("clear_discord_activity");
  EXPECT_EQ(ok("get_discord_state"), R"({"status":"connected","enabled":true})");
  EXPECT_EQ(ok("get_discord_elapsed_time", R"({"gameUid":"vizoz-retro"})"), "60");
  // Naming the game also forgets its start time, so the answer turns from 60 to null.
  ok("clear_discord_activity", R"({"gameUid":"vizoz-retro"})");
  EXPECT_EQ(ok("get_discord_elapsed_time", R"({"gameUid":"vizoz-retro"})"), "null");

  const auto no_activity = call("update_discord_state", R"({"newState":"x"})");
  EXPECT_FALSE(no_activity.ok);
  EXPECT_EQ(no_activity.json, test::quoted("No active Discord activity to update"));
}

TEST_F(Presence, DisablingDropsTheActivityButNotTheStartTimes) {
  ok("set_discord_activity", R"({"gameUid":"river","gameName":"River"})");
  ok("set_discord_enabled", R"({"enabled":false})");
  EXPECT_EQ(ok("get_discord_state"), R"({"status":"disconnected","enabled":false})");
  now_ += 5;
  EXPECT_EQ(ok("get_discord_elapsed_time", R"({"gameUid":"river"})"), "5");
  // With the activity already dropped, update_discord_state has two reasons to fail; being
  // disabled is the one reported.
  for (const auto& [name, args] : {std::pair{"set_discord_activity", R"({"gameUid":"river","gameName":"River"})"},
                                   std::pair{"update_discord_state", R"({"newState":"x"})"}}) {
    const auto answer = call(name, args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, test::quoted("Discord Rich Presence is disabled")) << name;
  }
  // Enabling again brings back neither the activity nor the connected status.
  ok("set_discord_enabled", R"({"enabled":true})");
  EXPECT_EQ(ok("get_discord_state"), R"({"status":"disconnected","enabled":true})");
}

TEST_F(Presence, ElapsedTimeAndItsText) {
  EXPECT_EQ(ok("get_discord_elapsed_time_formatted", R"({"gameUid":"vizoz"})"), "null");
  ok("set_discord_activity", R"({"gameUid":"vizoz","gameName":"Vizoz"})");
  // Hours appear from 3600 seconds on, and minutes are padded only behind them: 125 = 2*60 + 5
  // gives 2:05, while 3725 = 3600 + 2*60 + 5 gives 1:02:05. Hours do not wrap after a day.
  const struct {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {{0, "0:00"},       {59, "0:59"},      {125, "2:05"},        {3599, "59:59"},
               {3600, "1:00:00"}, {3725, "1:02:05"}, {360000, "100:00:00"}};
  const std::uint64_t start = now_;
  for (const auto& c : cases) {
    now_ = start + c.seconds;
    EXPECT_EQ(ok("get_discord_elapsed_time_formatted", R"({"gameUid":"vizoz"})"), test::quoted(c.text));
  }
  now_ = start - 10;  // a clock set back: no negative time
  // The clock is unsigned, so a plain 999990 - 1000000 would wrap to a huge number.
  EXPECT_EQ(ok("get_discord_elapsed_time", R"({"gameUid":"vizoz"})"), "0");
}

// Matching is case-sensitive, so "Vizoz" gets the launcher's own image, as the empty id does. A
// known id's hyphen becomes an underscore in the key.
TEST(PresenceImages, KnownGamesHaveTheirOwnKey) {
  EXPECT_EQ(large_image_key_for("vizoz"), "vizoz");
  EXPECT_EQ(large_image_key_for("river"), "river");
  EXPECT_EQ(large_image_key_for("vizoz-retro"), "vizoz_retro");
  EXPECT_EQ(large_image_key_for("Vizoz"), "kestro_launcher");
  EXPECT_EQ(large_image_key_for(""), "kestro_launcher");
}

}  // namespace
}  // namespace kestro::diagnostics
