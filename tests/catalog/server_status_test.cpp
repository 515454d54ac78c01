/*
 * Checks how a game server's status answer is read, turned into what the launcher shows, and
 * cached. The first two tests need no server: they parse an answer as ApiStatusResponse and pass
 * it through convert_status. The others run the commands against a local feed server with a clock
 * the test sets, and compare answers, request counts, log lines and the cache file. They share one
 * rule: an entry serves for 60 seconds after its fetch, and a failed refresh brings back the last
 * good entry without changing it.
 */
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "feeds_fixture.hpp"

namespace kestro::catalog {
namespace {

TEST(StatusConversion, AnswersAsTheLauncherShowsThem) {
  struct Case {
    const char* answer;
    const char* shown;
  };
  // The status is compared without case or surrounding space, the no-break space included, but
  // inner space counts: "on line" is offline. Maintenance counts as online. Player numbers come
  // from "online" and hold up to 9999; 10000 shows as 0, as does any number while offline. The
  // type may come as server_type, serverType or type and keeps its spaces. An array gives status,
  // online and type by position, and may stop early.
  const Case cases[] = {
      {R"({"status":"Online ","online":1234})", R"({"online":true,"players":1234,"maintenance":false})"},
      {R"({"status":"\u00a0ONLINE\t","online":9999,"server_type":" pvp "})",
       R"({"online":true,"players":9999,"maintenance":false,"serverType":" pvp "})"},
      {R"({"status":"online","online":10000})", R"({"online":true,"players":0,"maintenance":false})"},
      {R"({"status":"MainTenance","online":12,"type":"pve"})",
       R"({"online":true,"players":12,"maintenance":true,"serverType":"pve"})"},
      {R"({"status":"maintenance","online":4294967295})", R"({"online":true,"players":0,"maintenance":true})"},
      {R"({"status":"offline","online":50,"players":7,"maintenance":true})",
       R"({"online":false,"players":0,"maintenance":false})"},
      {R"({"online":50,"serverType":"x"})", R"({"online":false,"players":0,"maintenance":false,"serverType":"x"})"},
      {R"({"status":"on line","online":5})", R"({"online":false,"players":0,"maintenance":false})"},
      {R"({"status":"online","server_type":null})", R"({"online":true,"players":0,"maintenance":false})"},
      {R"(["online",5,"pvp"])", R"({"online":true,"players":5,"maintenance":false,"serverType":"pvp"})"},
      {R"(["maintenance"])", R"({"online":true,"players":0,"maintenance":true})"},
      {R"([])", R"({"online":false,"players":0,"maintenance":false})"},
  };
  for (const auto& c : cases) {
    auto answer = json::parse<ApiStatusResponse>(c.answer);
    ASSERT_TRUE(answer) << c.answer << ": " << answer.error().text();
    // Comparing the compact text also pins the key order and that serverType is left out when
    // there is none.
    EXPECT_EQ(json::to_compact(convert_status(*answer)), c.shown) << c.answer;
  }
}

TEST(StatusConversion, AnswersThatAreNotAStatusAreRefusedWhole) {
  // Two spellings of the type count as the same field given twice, even if one is null. A missing
  // status is accepted in the test above, but a null one is not. 4294967296 is one more than 32
  // unsigned bits hold and fails the parse, while 4294967295 parses and is then shown as 0
  // players.
  const char* answers[] = {
      R"({"status":"online","serverType":"a","type":"b"})",
      R"({"status":"online","server_type":null,"type":"b"})",
      R"({"status":"online","online":-1})",
      R"({"status":"online","online":1.5})",
      R"({"status":"online","online":"12"})",
      R"({"status":"online","online":4294967296})",
      R"({"status":5})",
      R"({"status":null})",
      R"({"status":"online","status":"online"})",
      R"(["online",1,null,4])",
      R"({"status":"online"} x)",
      R"("online")",
      R"(12)",
  };
  for (const char* answer : answers) EXPECT_FALSE(json::parse<ApiStatusResponse>(answer)) << answer;
}

// Gives the tests below a feed that already answers for the site "vizoz-site". The commands are
// asked by the uid "vizoz"; the request carries the site name, so the two must not be mixed up in
// a test.
class StatusCommands : public FeedsFixture {
 protected:
  StatusCommands() {
    feeds.set_status("vizoz-site", test::Reply::json(200, R"({"status":"online","online":42,"server_type":"pvp"})"));
  }

  static constexpr const char* kShown = R"({"online":true,"players":42,"maintenance":false,"serverType":"pvp"})";

  // The extra text is further JSON members for the arguments and must begin with a comma, as in
  // ,"forceRefresh":true.
  nlohmann::json status(const std::string& uid = "vizoz", const char* extra = "") {
    const auto a = call("get_game_status_with_cache", uid, extra);
    EXPECT_TRUE(a.ok) << a.json;
    return parsed(a);
  }
  // The raw text of the cache file, so that a rewrite with any difference shows. Tests read it
  // right after a command, which relies on the entry being on disk by the time the command
  // answers.
  std::string file_text() { return test::read_file(sandbox.data_dir() / "server-status-cache.json"); }
};

TEST_F(StatusCommands, AnswersAFreshEntryWithoutARequestUpTo60Seconds) {
  start();
  test::LogCapture logs(log::Level::Debug);
  EXPECT_EQ(call("get_game_status_with_cache", "vizoz").json,
            std::string(R"({"status":)") + kShown +
                R"(,"cache":{"lastFetched":1700000000,"isStale":false,"ageSecs":0},"isFallback":false})");
  // Stops here on another count, as the next line reads the first request.
  ASSERT_EQ(feeds.status_requests(), 1u);
  EXPECT_EQ(feeds.server().requests()[0].query, "site=vizoz-site");

  struct Step {
    // Counted from the last step that sent a request, not from the step before.
    std::uint64_t after_last_fetch;
    const char* extra;
    std::size_t requests;
  };
  // At 60 seconds the entry still serves; at 61 one request goes out and the count restarts. The
  // forced step asks again within the same second. A null forceRefresh acts like a missing one, so
  // 5 seconds later the entry serves.
  const Step steps[] = {{60, "", 0}, {61, "", 1}, {0, R"(,"forceRefresh":true)", 1}, {5, R"(,"forceRefresh":null)", 0}};
  std::uint64_t last_fetch = kStart;
  for (const auto& s : steps) {
    set_now(last_fetch + s.after_last_fetch);
    const std::size_t before = feeds.status_requests();
    const auto answer = status("vizoz", s.extra);
    EXPECT_EQ(feeds.status_requests() - before, s.requests) << s.after_last_fetch << s.extra;
    EXPECT_EQ(answer["status"], nlohmann::json::parse(kShown));
    // Moved before the cache checks, so a step that fetched expects its own time and age 0, while
    // a cached one expects the earlier time and the seconds since.
    if (s.requests) last_fetch = now->load();
    EXPECT_EQ(answer["cache"]["lastFetched"], last_fetch);
    EXPECT_EQ(answer["cache"]["ageSecs"], now->load() - last_fetch);
  }
  EXPECT_EQ(logs.messages_containing("Returning cached status for vizoz (age: 60s)").size(), 1u);

  EXPECT_EQ(call("get_server_status_cache_metadata", "vizoz").json,
            R"({"lastFetched":)" + std::to_string(last_fetch) + R"(,"isStale":false,"ageSecs":5})");
  // The metadata uses the same limit as the fetch: 61 seconds is stale.
  set_now(last_fetch + 61);
  EXPECT_EQ(parsed(call("get_server_status_cache_metadata", "vizoz"))["isStale"], true);
  EXPECT_EQ(call("get_server_status_cache_metadata", "river").json, "null");
}

// Release information that cannot be read fails the fetch as a failed request does, and offline
// mode asks nothing: either way the last good status is answered, marked stale, and kept.
TEST_F(StatusCommands, UnreadableReleaseInformationAndOfflineModeKeepTheLastGoodEntry) {
  // Fills the entry at the start time; the cases below must leave it as it is.
  status();
  const std::string stored = file_text();
  std::uint64_t age = 0;
  for (const auto& c : no_answer_cases("vizoz")) {
    SCOPED_TRACE(c.what);
    c.make();
    test::LogCapture logs(log::Level::Warn);
    // The age grows by 7 with each case, 7, 14 and so on, while lastFetched stays at the start
    // time. This shows that a failed attempt does not renew the entry.
    set_now(kStart + (age += 7));
    EXPECT_EQ(call("get_game_status_with_cache", "vizoz", R"(,"forceRefresh":true)").json,
              std::string(R"({"status":)") + kShown +
                  R"(,"cache":{"lastFetched":1700000000,"isStale":true,"ageSecs":)" + std::to_string(age) +
                  R"(},"isFallback":true})");
    expect_fallback_warnings(logs, c, "status", "vizoz", age);
    EXPECT_EQ(file_text(), stored);
  }
  // Without forceRefresh now: at 61 seconds the entry is too old to serve as fresh, so the answer
  // has to come as a fallback.
  set_now(kStart + 61);
  EXPECT_EQ(status()["isFallback"], true);
  // The single request is the one that filled the entry; none of the attempts since reached the
  // status feed.
  EXPECT_EQ(feeds.status_requests(), 1u);

  // Without an entry: the default status marked stale, nothing stored.
  EXPECT_EQ(
      call("get_game_status_with_cache", "river").json,
      R"({"status":{"online":false,"players":0,"maintenance":false},"cache":{"lastFetched":1700000061,"isStale":true,"ageSecs":0},"isFallback":false})");
  EXPECT_EQ(call("get_server_status_cache_metadata", "river").json, "null");
}

TEST_F(StatusCommands, AFailedFetchAnswersTheLastGoodEntryAndKeepsIt) {
  status();
  const std::string stored = file_text();
  // One failure by HTTP status and three answers with code 200 whose body does not parse as a
  // status. They are handled alike, and the log calls each an HTTP error.
  const test::Reply failures[] = {
      test::Reply::with_status(404),
      test::Reply::json(200, R"({"status":"online","serverType":"a","type":"b"})"),
      test::Reply::json(200, R"({"status":"online","online":-1})"),
      test::Reply::json(200, R"("online")"),
  };
  std::uint64_t age = 0;
  for (const auto& failure : failures) {
    test::LogCapture logs(log::Level::Warn);
    feeds.set_status("vizoz-site", failure);
    set_now(kStart + (age += 7));
    EXPECT_EQ(call("get_game_status_with_cache", "vizoz", R"(,"forceRefresh":true)").json,
              std::string(R"({"status":)") + kShown +
                  R"(,"cache":{"lastFetched":1700000000,"isStale":true,"ageSecs":)" + std::to_string(age) +
                  R"(},"isFallback":true})");
    // Each failure logs two warnings: this one names the site that was asked, the next one the age
    // of the entry used instead.
    EXPECT_EQ(logs.messages_containing("Failed to fetch status for vizoz (vizoz-site): HTTP error: ").size(), 1u);
    EXPECT_EQ(logs.messages_containing("Failed to fetch status for vizoz, using cached fallback (age: " +
                                       std::to_string(age) + "s): HTTP error: ")
                  .size(),
              1u);
    EXPECT_EQ(file_text(), stored);
  }

  // A uid that names no game has no release information: the default status, not stored.
  EXPECT_EQ(call("get_game_status_with_cache", "nope")
                .json.rfind(R"({"status":{"online":false,"players":0,"maintenance":false},)", 0),
            0u);
  EXPECT_EQ(call("get_server_status_cache_metadata", "nope").json, "null");

  // A failure without an entry: the default status marked stale, nothing stored.
  write_release("river", "river-site");
  // The release now names a site, but no reply was set for it, so the fetch itself fails. The time
  // is the clock after four steps of 7 seconds, 1700000028, not that of a fetch. isFallback is
  // false because no stored entry was used.
  EXPECT_EQ(
      call("get_game_status_with_cache", "river").json,
      R"({"status":{"online":false,"players":0,"maintenance":false},"cache":{"lastFetched":1700000028,"isStale":true,"ageSecs":0},"isFallback":false})");
  EXPECT_EQ(call("get_server_status_cache_metadata", "river").json, "null");
}

TEST_F(StatusCommands, TheFileRoundTripsAndLoadsWithA60SecondWindow) {
  // The release must be there before river's status is asked for, since it says which site to ask.
  write_release("river", "river-site");
  feeds.set_status("river-site", test::Reply::json(200, R"(["maintenance",3,null])"));
  status("vizoz");
  status("river");
  // An ordered object keeps the keys as written here, so the dump can be compared with the file as
  // text. River's type was null, so its entry has no serverType key.
  nlohmann::ordered_json expected = {
      {"entries",
       {{"vizoz",
         {{"status", {{"online", true}, {"players", 42}, {"maintenance", false}, {"serverType", "pvp"}}},
          {"lastFetched", kStart},
          {"isStale", false}}},
        {"river",
         {{"status", {{"online", true}, {"players", 3}, {"maintenance", true}}},
          {"lastFetched", kStart},
          {"isStale", false}}}}}};
  EXPECT_EQ(file_text(), expected.dump(2));

  struct Case {
    std::uint64_t now;
    bool vizoz_stale;
  };
  // Each case loads the same file into a new cache. The file says isStale false both times, yet at
  // 61 seconds the entry is stale: the flag follows the clock, which is therefore set before
  // loading.
  for (const auto& c : {Case{kStart + 60, false}, Case{kStart + 61, true}}) {
    ServerStatusCacheState cache;
    cache.set_clock([t = c.now] { return t; });
    load_server_status_cache(cache);
    ASSERT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.get("vizoz")->is_stale, c.vizoz_stale) << c.now;
    EXPECT_EQ(cache.get("vizoz")->status, (GameServerStatus{true, 42, false, "pvp"}));
    EXPECT_EQ(cache.get("river")->status, (GameServerStatus{true, 3, true, std::nullopt}));
  }

  // In turn: no players, no status, and players given twice.
  const char* broken[] = {
      R"({"entries":{"a":{"status":{"online":true,"maintenance":false},"lastFetched":1}}})",
      R"({"entries":{"a":{"lastFetched":1}}})",
      R"({"entries":{"a":{"status":{"online":true,"players":1,"players":2,"maintenance":false},"lastFetched":1}}})",
  };
  for (const char* text : broken) {
    test::write_file(sandbox.data_dir() / "server-status-cache.json", text);
    ServerStatusCacheState cache;
    test::LogCapture logs(log::Level::Warn);
    load_server_status_cache(cache);
    // One bad entry leaves the whole cache empty with a single warning; loading does not keep part
    // of a file.
    EXPECT_EQ(cache.size(), 0u) << text;
    EXPECT_EQ(logs.messages_containing("Failed to load server status cache from disk: JSON error: ").size(), 1u)
        << text;
  }
}

}  // namespace
}  // namespace kestro::catalog
