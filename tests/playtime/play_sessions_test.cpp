/*
 * Exercises the play session history from its JSON form up to the commands that record and query
 * it. The fixture registers one shared state with an app harness, so a test can change that state
 * directly, call a command, and then compare the answer, the list in memory and the file in the
 * sandbox. Loading goes through a latch that holds back appends until the file has been read.
 * Appending caps the list and folds what falls out into day totals, and the record command also
 * saves and refuses implausible or oversized input.
 */
#include "core/playtime/play_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/accounts/accounts_state.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/dispatch/app.hpp"
#include "core/dispatch/command.hpp"
#include "core/json/json.hpp"
#include "core/playtime/play_session_commands.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"
#include "support/app_harness.hpp"
#include "support/block_on.hpp"
#include "support/build_paths.hpp"
#include "support/log_capture.hpp"
#include "support/parse_cases.hpp"
#include "support/run_command.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"

namespace kestro::playtime {
namespace {

namespace fs = std::filesystem;

// A completed session of game "g". End and duration are derived from the same `secs`, so the two
// agree, and the tests can work out sums as a count times 60.
PlaySession session_at(std::string id, std::uint64_t started_at, std::uint64_t secs = 60) {
  PlaySession s;
  s.id = std::move(id);
  s.game_uid = "g";
  s.started_at = started_at;
  s.ended_at = started_at + secs;
  s.duration_secs = secs;
  return s;
}

// Keeps the stored order, so comparing two results checks the order as well as the contents.
std::vector<std::string> session_ids(const std::vector<PlaySession>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.id);
  return out;
}

dispatch::CommandTable play_table() {
  dispatch::CommandTable t;
  register_play_session_commands(t);
  return t;
}

class PlaySessionStore : public ::testing::Test {
 protected:
  // Registers the same object the tests hold, so a session recorded through a command shows up in
  // `state`, and one appended directly shows up in the commands' answers.
  PlaySessionStore() { harness.app().states().manage(state); }

  fs::path file() const { return sandbox.config_dir() / "play_sessions.json"; }
  Runtime& rt() { return harness.app().runtime(); }
  // Takes the latch's ticket and hands it to the load in one step. RecordAndList splits the two to
  // look at the time between them.
  void load() { test::block_on(rt(), load_play_sessions(rt(), *state, state->load_latch().begin())); }
  // Changes the list in memory; tests that then look at the file call save_play_sessions
  // themselves.
  void append(PlaySession s) { test::block_on(rt(), append_play_session(*state, std::move(s))); }
  // A failed command is reported as a test failure and gives an empty list, so parsing is not
  // tried on an error text.
  std::vector<std::string> answer_ids(const std::string& command, const std::string& args) {
    const shell::Answer a = harness.call(command, args);
    EXPECT_TRUE(a.ok) << command << ": " << a.json;
    std::vector<std::string> out;
    if (a.ok) {
      for (const auto& s : nlohmann::json::parse(a.json)) out.push_back(s.at("id").get<std::string>());
    }
    return out;
  }

  // Declared before the harness, so the sandbox is set up first and torn down last.
  test::Sandbox sandbox;
  test::AppHarness harness{play_table()};
  std::shared_ptr<PlaySessionsState> state = std::make_shared<PlaySessionsState>();
};

TEST(PlaySessionRecords, ReadStrictlyAndWriteTheFileForm) {
  // An empty second text marks input that must be accepted: an unfamiliar version, null for the
  // optional fields and an unknown key all pass. Missing or repeated fields, a negative time and
  // text after the closing brace do not.
  const test::ParseCase cases[] = {
      {R"({"version":7,"sessions":[{"id":"a","gameUid":"g","startedAt":1,"durationSecs":0}]})", ""},
      {R"({"sessions":[{"id":"a","gameUid":"g","accountId":null,"startedAt":1,"endedAt":null,"durationSecs":0,"x":1}]})",
       ""},
      {R"({"version":1})", "missing field `sessions`"},
      {R"({"sessions":[],"sessions":[]})", "duplicate field `sessions`"},
      {R"({"sessions":[{"id":"a","gameUid":"g","startedAt":1}]})", "missing field `durationSecs`"},
      {R"({"sessions":[{"id":"a","gameUid":"g","startedAt":-1,"durationSecs":0}]})", "u64"},
      {R"({"sessions":[{"id":"a","gameUid":"g","startedAt":1,"startedAt":2,"durationSecs":0}]})",
       "duplicate field `startedAt`"},
      {R"({"sessions":[]}x)", "trailing characters"},
  };
  test::expect_parse_cases<PlaySessionsFile>(cases);
  PlaySession open = new_play_session("g", std::nullopt, 5);
  EXPECT_TRUE(util::is_uuid_text(open.id));
  PlaySession closed = new_play_session("g", std::string("acc"), 100);
  end_play_session(closed, 40);  // ends before it starts: no negative time
  EXPECT_EQ(closed.duration_secs, 0u);
  // New sessions get random ids, so fixed ones replace them before the exact text is compared.
  open.id = "o";
  closed.id = "c";
  // The two optional fields differ when absent: accountId is written as null, while endedAt is
  // left out for a session still open.
  EXPECT_EQ(serialize_play_sessions({open, closed}),
            R"([{"id":"o","gameUid":"g","accountId":null,"startedAt":5,"durationSecs":0},)"
            R"({"id":"c","gameUid":"g","accountId":"acc","startedAt":100,"endedAt":40,"durationSecs":0}])");
  // With no day totals the file form has no key for them.
  EXPECT_EQ(json::to_pretty(PlaySessionsFile{1, {closed}, {}}),
            "{\n  \"version\": 1,\n  \"sessions\": [\n    {\n      \"id\": \"c\",\n      \"gameUid\": \"g\",\n"
            "      \"accountId\": \"acc\",\n      \"startedAt\": 100,\n      \"endedAt\": 40,\n"
            "      \"durationSecs\": 0\n    }\n  ]\n}");
}

// 999 + 1 stay in append order; 1000 + 1 sorts newest first and drops the oldest start (the
// later-stored of equal starts goes first).
TEST_F(PlaySessionStore, TheCapKeepsTheNewest1000) {
  PlaySessionsFile f;
  // Starts run down from 5000 to 4002, so s998 is the oldest and the list is already newest first.
  // The twin appended next has the same start as s998.
  for (std::uint64_t i = 0; i < 999; ++i) f.sessions.push_back(session_at("s" + std::to_string(i), 5000 - i));
  test::write_file(file(), json::to_pretty(f));
  load();
  append(session_at("oldest-twin", 4002));
  auto list = state->copy().sessions;
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_EQ(list.front().id, "s0");
  EXPECT_EQ(list.back().id, "oldest-twin");

  // This makes 1001, so the list is sorted and one entry must go. s998 and the twin share the
  // oldest start, and the twin, stored later, is the one that leaves.
  append(session_at("newest", 9000));
  list = state->copy().sessions;
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_EQ(list.front().id, "newest");
  EXPECT_EQ(list.back().id, "s998");  // 4002 twice: the one stored earlier stays

  append(session_at("ancient", 1));  // older than all: gone with its own append
  list = state->copy().sessions;
  EXPECT_EQ(list.size(), 1000u);
  EXPECT_EQ(list.back().id, "s998");
  EXPECT_EQ(test::block_on(rt(), save_play_sessions(rt(), *state)).has_value(), true);
  EXPECT_EQ(session_ids(json::parse<PlaySessionsFile>(test::read_file(file())).value().sessions), session_ids(list));
}

TEST_F(PlaySessionStore, ALongerFileLoadsWholeAndIsRolledUpAtTheNextAppend) {
  PlaySessionsFile f;
  // Starts run from 1000 to 2499 in ascending order, the reverse of what the cap sorts into, so
  // the roll-up cannot simply cut the tail.
  for (std::uint64_t i = 0; i < 1500; ++i) f.sessions.push_back(session_at("s" + std::to_string(i), 1000 + i));
  test::write_file(file(), json::to_pretty(f));
  // Created before the load, whose log line is checked below.
  test::LogCapture logs;
  load();
  // Loading does not apply the cap; the list shrinks at the append that follows.
  EXPECT_EQ(state->size(), 1500u);
  EXPECT_EQ(logs.messages_containing("Loaded 1500 play sessions from \"" + file().string() + "\"").size(), 1u);
  append(session_at("new", 100000));
  EXPECT_EQ(state->size(), 1000u);
  // Nothing is lost from the figures: the 501 oldest went into the total of their day.
  const auto totals = nlohmann::json::parse(harness.call("get_total_play_stats").json);
  // 1500 loaded plus the new one make 1501, of which 1000 stay single and 501 are counted through
  // the day total.
  EXPECT_EQ(totals["sessionCount"], 1501);
  EXPECT_EQ(totals["totalSecs"], 1501 * 60);
  ASSERT_TRUE(test::block_on(rt(), save_play_sessions(rt(), *state)));
  const auto saved = json::parse<PlaySessionsFile>(test::read_file(file())).value();
  EXPECT_EQ(saved.sessions.size(), 1000u);
  ASSERT_EQ(saved.daily_totals.size(), 1u);
  // The folded sessions are s0 to s500: the first starts at 1000, the last starts at 1500 and ends
  // at 1560, and there are 501 of 60 seconds each.
  EXPECT_EQ(saved.daily_totals[0], (PlayDayTotal{"g", 1000, 1560, 501, 501 * 60}));
}

TEST_F(PlaySessionStore, AnUnreadableFileIsKeptAsideBeforeAnySave) {
  test::write_file(file(), R"({"version":1})");
  test::LogCapture logs;
  load();
  EXPECT_EQ(state->size(), 0u);
  EXPECT_EQ(
      logs.messages_containing("Failed to load play sessions from disk: JSON error: missing field `sessions`").size(),
      1u);
  // The kept file's name ends in a varying part, so it is looked for by its prefix.
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(sandbox.config_dir())) {
    if (e.path().filename().string().starts_with("play_sessions.json.corrupt-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_file(aside[0]), R"({"version":1})");
  // Recording after the failed load works and writes a new file with this one session; the
  // unreadable text has already been moved to the other name.
  EXPECT_EQ(harness.call("record_play_session", R"({"gameUid":"g","startedAt":10,"endedAt":70})").json, "null");
  EXPECT_EQ(json::parse<PlaySessionsFile>(test::read_file(file())).value().sessions.size(), 1u);
}

TEST_F(PlaySessionStore, RecordAndList) {
  // Appends made before the load has read the file wait for it instead of being replaced by it.
  PlaySessionsFile f;
  f.sessions.push_back(session_at("stored", 50));
  test::write_file(file(), json::to_pretty(f));
  // Opening the latch by hand leaves the load pending. The ticket has to exist before the command
  // is sent, or the append would have nothing to wait for. send() is used because it returns a
  // future, where call() would wait for an answer that cannot come yet.
  auto ticket = state->load_latch().begin();
  auto early =
      harness.send("record_play_session", R"({"gameUid":"g","accountId":"acc","startedAt":200,"endedAt":100})");
  // Held at the load's gate, and not in the list meanwhile.
  ASSERT_TRUE(test::eventually([&] { return state->load_latch().waiting() == 1; }));
  EXPECT_EQ(state->size(), 0u);
  test::block_on(rt(), load_play_sessions(rt(), *state, std::move(ticket)));
  ASSERT_EQ(early.get().json, "null");
  auto list = state->copy().sessions;
  ASSERT_EQ(list.size(), 2u);
  // The stored session comes first, which shows that the append was applied to the loaded list and
  // not the other way round.
  EXPECT_EQ(list[0].id, "stored");
  EXPECT_EQ(list[1].account_id, "acc");
  EXPECT_EQ(list[1].ended_at, 100u);
  EXPECT_EQ(list[1].duration_secs, 0u);
  EXPECT_EQ(session_ids(json::parse<PlaySessionsFile>(test::read_file(file())).value().sessions), session_ids(list));

  // Twelve sessions alternate between the two games, six each, with starts from 1000 to 1011. They
  // follow the two already in the list, so they take the indexes 2 to 13.
  for (std::uint64_t i = 0; i < 12; ++i) {
    auto a = harness.call("record_play_session", R"({"gameUid":")" + std::string(i % 2 ? "odd" : "even") +
                                                     R"(","startedAt":)" + std::to_string(1000 + i) + R"(,"endedAt":)" +
                                                     std::to_string(1100 + i) + "}");
    ASSERT_EQ(a.json, "null");
  }
  // Has the latest start of all but no end, so the recent list must leave it out while the list
  // for its game shows it.
  test::block_on(rt(), append_play_session(*state, new_play_session("odd", std::nullopt, 5000)));  // not ended

  const auto recent = answer_ids("get_recent_play_sessions", "{}");
  // Without a limit, or with null, ten are answered; a limit of 0 is taken literally and answers
  // none.
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent.front(), state->copy().sessions[13].id);  // started 1011: the newest completed
  EXPECT_TRUE(answer_ids("get_recent_play_sessions", R"({"limit":0})").empty());
  EXPECT_EQ(answer_ids("get_recent_play_sessions", R"({"limit":null})").size(), 10u);
  // The 2 earlier sessions and the 12 from the loop are completed; the open one is missing even
  // though the limit leaves room for it.
  EXPECT_EQ(answer_ids("get_recent_play_sessions", R"({"limit":100})").size(), 14u);
  // Six from the loop and the open one.
  EXPECT_EQ(answer_ids("get_play_sessions_for_game", R"({"gameUid":"odd"})").size(), 7u);  // the open one too
  EXPECT_TRUE(answer_ids("get_play_sessions_for_game", R"({"gameUid":"ODD"})").empty());
  EXPECT_FALSE(harness.call("record_play_session", R"({"gameUid":"g","startedAt":-1,"endedAt":1})").ok);
}

TEST_F(PlaySessionStore, RecordRefusesASessionThatCannotHaveBeenPlayed) {
  load();
  const std::uint64_t now = util::unix_now_secs_u64();
  const std::uint64_t day = 24 * 3600;
  // Some cases break more than one rule, which fixes the order of the checks: a future start is
  // named before anything about the end, and an end in the future before the length. From 9 days
  // ago to 1 day ago is 8 days and refused; from 8 days ago it is exactly 7 and accepted.
  const struct {
    std::uint64_t started_at;
    std::uint64_t ended_at;
    const char* error;  // null: recorded
  } cases[] = {
      {now + 40 * day, now + 40 * day + 10 * 3600, "Invalid play session: it starts in the future"},
      {now + 40 * day, now - day, "Invalid play session: it starts in the future"},
      {0, ~std::uint64_t{0}, "Invalid play session: it ends in the future"},
      {now - 9 * day, now - day, "Invalid play session: it lasts longer than 7 days"},
      {now - 8 * day, now - day, nullptr},
      {now - day, now - 2 * day, nullptr},  // ends before it starts: duration 0, as before
  };
  std::size_t recorded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.started_at) + " to " + std::to_string(c.ended_at));
    const shell::Answer a =
        harness.call("record_play_session",
                     nlohmann::json{{"gameUid", "g"}, {"startedAt", c.started_at}, {"endedAt", c.ended_at}}.dump());
    if (c.error) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.json, test::quoted(c.error));
    } else {
      EXPECT_EQ(a.json, "null");
      ++recorded;
    }
    // Checked after every case, so a refused session that was stored all the same shows up at the
    // case that caused it.
    EXPECT_EQ(state->size(), recorded);
  }
  EXPECT_EQ(json::parse<PlaySessionsFile>(test::read_file(file())).value().sessions.size(), recorded);
}

// Fourteen sessions with a 5 MiB game uid made a file the next start put aside: what is stored
// is bounded, so that the whole history always loads back.
TEST_F(PlaySessionStore, RecordRefusesIdsPastTheirLimit) {
  load();
  // The account id is one byte past the limit. The last uid is built with an explicit length,
  // since otherwise the string would end before its zero byte.
  const struct {
    nlohmann::json args;
    const char* error;
  } cases[] = {
      {{{"gameUid", std::string(5 << 20, 'g')}}, "Invalid game uid: longer than 256 bytes"},
      {{{"gameUid", "g"}, {"accountId", std::string(257, 'a')}}, "Invalid account id: longer than 256 bytes"},
      {{{"gameUid", std::string("g\0", 2)}}, "Invalid game uid: holds a control character"},
  };
  // Takes a copy, because the times common to all cases are added to the arguments here.
  for (auto c : cases) {
    c.args["startedAt"] = 10;
    c.args["endedAt"] = 70;
    EXPECT_EQ(harness.call("record_play_session", c.args.dump()).json, test::quoted(c.error));
  }
  EXPECT_EQ(state->size(), 0u);
  // Recording normally saves, so a missing file shows that the refusal came before any write.
  EXPECT_FALSE(fs::exists(file()));
  // Both ids are exactly at the limit of 256 bytes, which is still allowed.
  const nlohmann::json longest{
      {"gameUid", std::string(256, 'g')}, {"accountId", std::string(256, 'a')}, {"startedAt", 10}, {"endedAt", 70}};
  EXPECT_EQ(harness.call("record_play_session", longest.dump()).json, "null");
}

// With the catalogue and the accounts there, a session names a game of the catalogue and, when it
// names one, an account of the player: anything else is refused and nothing is stored.
TEST_F(PlaySessionStore, RecordRefusesBlankAndUnknownGamesAndAccounts) {
  load();
  // These states are registered by this test alone. The other tests record game "g" with neither
  // there, so the lookup must not be a condition for recording in general.
  auto repo = std::make_shared<catalog::RepoState>();
  catalog::Game game;
  game.uid = "g";
  repo->replace_games({game});
  harness.app().states().manage(repo);
  auto accounts = std::make_shared<accounts::AccountsState>();
  accounts->write_accounts([](std::vector<accounts::Account>& list) {
    accounts::Account a;
    a.id = "acc";
    a.game_uid = "g";
    list.push_back(a);
  });
  harness.app().states().manage(accounts);
  // Blank covers spaces as well as the empty text, and "G" is unknown although "g" exists: uids
  // are compared with their case.
  const struct {
    nlohmann::json args;
    const char* error;
  } cases[] = {
      {{{"gameUid", ""}}, "Invalid play session: the game uid is blank"},
      {{{"gameUid", "  "}}, "Invalid play session: the game uid is blank"},
      {{{"gameUid", "nope"}}, "Invalid play session: unknown game nope"},
      {{{"gameUid", "G"}}, "Invalid play session: unknown game G"},
      {{{"gameUid", "g"}, {"accountId", ""}}, "Invalid play session: the account id is blank"},
      {{{"gameUid", "g"}, {"accountId", "other"}}, "Invalid play session: unknown account other"},
  };
  for (auto c : cases) {
    c.args["startedAt"] = 10;
    c.args["endedAt"] = 70;
    EXPECT_EQ(harness.call("record_play_session", c.args.dump()).json, test::quoted(c.error)) << c.args;
  }
  EXPECT_EQ(state->size(), 0u);
  EXPECT_FALSE(fs::exists(file()));
  // A null account means a session without one and is accepted, unlike the blank account id above.
  for (const char* args : {R"({"gameUid":"g","accountId":"acc","startedAt":10,"endedAt":70})",
                           R"({"gameUid":"g","accountId":null,"startedAt":10,"endedAt":70})"}) {
    EXPECT_EQ(harness.call("record_play_session", args).json, "null") << args;
  }
  EXPECT_EQ(state->size(), 2u);
}

TEST_F(PlaySessionStore, AFailedSaveAnswersItsTextAndTheSessionStillCounts) {
  load();
  // A regular file stands where a parent folder is needed, so creating the config folder below it
  // fails even for root, whom permission bits would not stop.
  const fs::path blocked = sandbox.root() / "blocked";
  test::write_file(blocked, "x");
  sandbox.env().set("KESTRO_LAUNCHER_CONFIG_DIR", (blocked / "config").string());
  const shell::Answer a = harness.call("record_play_session", R"({"gameUid":"g","startedAt":10,"endedAt":70})");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.json.starts_with("\"Failed to save play sessions: IO error: ")) << a.json;
  // Now no variable is left from which a config folder could be derived, so the save fails before
  // touching the disk and answers a different text.
  sandbox.env().unset("KESTRO_LAUNCHER_CONFIG_DIR");
  sandbox.env().unset("XDG_CONFIG_HOME");
  sandbox.env().unset("HOME");
  EXPECT_EQ(harness.call("record_play_session", R"({"gameUid":"g","startedAt":10,"endedAt":70})").json,
            test::quoted("Failed to save play sessions: Config directory not found"));
  // Both failed calls left their session of 60 seconds in memory, which makes 120.
  EXPECT_NE(harness.call("get_total_play_stats").json.find("\"totalSecs\":120,"), std::string::npos);
}

TEST_F(PlaySessionStore, StatisticsGraphAndBadgeCommandsAnswerTheirRecords) {
  EXPECT_EQ(harness.call("get_total_play_stats").json,
            R"({"totalSecs":0,"todaySecs":0,"weekSecs":0,"monthSecs":0,"sessionCount":0,"sessionsToday":0})");
  const auto graph = nlohmann::json::parse(harness.call("get_activity_graph").json);
  // 90 days is the default when the command gets no number.
  EXPECT_EQ(graph.at("days").size(), 90u);
  EXPECT_EQ(graph.at("totalDays"), 90);
  EXPECT_EQ(nlohmann::json::parse(harness.call("get_activity_graph", R"({"days":7})").json).at("days").size(), 7u);
  // The largest 32-bit number is accepted and cut down to 3660 days; one more does not fit the
  // type and is refused as an argument.
  EXPECT_EQ(nlohmann::json::parse(harness.call("get_activity_graph", R"({"days":4294967295})").json).at("totalDays"),
            3660);
  EXPECT_FALSE(harness.call("get_activity_graph", R"({"days":4294967296})").ok);
  EXPECT_EQ(nlohmann::json::parse(harness.call("get_play_badges").json).size(), 13u);
  // A game without sessions gets a record of zeros, not an error, and the time it was last played
  // is left out.
  EXPECT_EQ(harness.call("get_play_stats_for_game", R"({"gameUid":"x"})").json,
            R"({"gameUid":"x","totalSecs":0,"todaySecs":0,"weekSecs":0,"monthSecs":0,"sessionCount":0,)"
            R"("sessionsToday":0,"lastSessionDurationSecs":0})");
  EXPECT_NE(harness.call("get_extended_play_stats").json.find(R"("streakDays":0,"longestStreakDays":0})"),
            std::string::npos);
}

}  // namespace
}  // namespace kestro::playtime
