/*
 * Follows a game's news from the raw feed answer to what the launcher's commands return. Items are
 * parsed, converted and cached per game with the time of their fetch; an entry counts as fresh up
 * to an age of 300 seconds, and the cache is mirrored in news-cache.json. The command tests use a
 * served feed and a clock they set themselves, so ages and request counts can be checked exactly.
 * When a fetch fails, the stored entry is answered and marked stale, and the file stays as it was.
 * The last two tests load the file directly, without any command.
 */
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "core/util/time.hpp"
#include "feeds_fixture.hpp"

namespace kestro::catalog {
namespace {

// For each shown field the first key that is present and not null wins, even when its text is
// blank: title before name, url before canonical_url, and date before published_at before
// created_at. What a blank winner costs depends on the field: a blank title or url drops the whole
// item, a blank image or date just its own key.
TEST(NewsConversion, ItemsAsTheLauncherShowsThem) {
  struct Case {
    const char* what;
    const char* item;
    const char* shown;  // nullptr: dropped
  };
  // An id that is a number or a boolean becomes its text, so 1.5 gives "1.5", and a text id keeps
  // its blanks. An array cannot serve as an id, so the trimmed url takes its place, as it does
  // when the id is absent or null.
  const Case cases[] = {
      {"number id", R"({"id":42,"title":"T","url":"u"})", R"({"id":"42","title":"T","summary":"","url":"u"})"},
      {"fractional id", R"({"id":1.5,"title":"T","url":"u"})", R"({"id":"1.5","title":"T","summary":"","url":"u"})"},
      {"boolean id", R"({"id":true,"title":"T","url":"u"})", R"({"id":"true","title":"T","summary":"","url":"u"})"},
      {"text id untrimmed", R"({"id":" a ","title":"T","url":"u"})",
       R"({"id":" a ","title":"T","summary":"","url":"u"})"},
      {"no id: the trimmed url", R"({"title":" T ","url":"  https://n/1 "})",
       R"({"id":"https://n/1","title":"T","summary":"","url":"https://n/1"})"},
      {"array id: the url", R"({"id":[1],"title":"T","url":"u"})", R"({"id":"u","title":"T","summary":"","url":"u"})"},
      {"name without title", R"({"name":" N ","url":"u"})", R"({"id":"u","title":"N","summary":"","url":"u"})"},
      {"blank title does not fall back", R"({"title":"   ","name":"N","url":"u"})", nullptr},
      {"canonical url without url", R"({"title":"T","canonical_url":" c "})",
       R"({"id":"c","title":"T","summary":"","url":"c"})"},
      {"blank url does not fall back", R"({"title":"T","url":"\t","canonical_url":"c"})", nullptr},
      {"no url", R"({"title":"T"})", nullptr},
      {"no title", R"({"url":"u","summary":"s"})", nullptr},
      {"blank image_url wins and is dropped", R"({"title":"T","url":"u","image_url":"  ","image_url_alt":"i"})",
       R"({"id":"u","title":"T","summary":"","url":"u"})"},
      {"imageUrl read as the second choice", R"({"title":"T","url":"u","imageUrl":" i "})",
       R"({"id":"u","title":"T","summary":"","imageUrl":"i","url":"u"})"},
      {"blank date wins and is dropped", R"({"title":"T","url":"u","date":" ","published_at":"p"})",
       R"({"id":"u","title":"T","summary":"","url":"u"})"},
      {"published_at before created_at", R"({"title":"T","url":"u","published_at":"p","created_at":"c"})",
       R"({"id":"u","title":"T","summary":"","url":"u","date":"p"})"},
      {"created_at last", R"({"title":"T","url":"u","created_at":" 2024-01-02 "})",
       R"({"id":"u","title":"T","summary":"","url":"u","date":"2024-01-02"})"},
      {"summary kept as it is", R"({"title":"T","url":"u","summary":"  s  "})",
       R"({"id":"u","title":"T","summary":"  s  ","url":"u"})"},
      {"null is absent",
       R"({"id":null,"title":null,"name":"N","url":null,"canonical_url":"c","image_url":null,"image_url_alt":"i","date":null,"created_at":"d"})",
       R"({"id":"c","title":"N","summary":"","imageUrl":"i","url":"c","date":"d"})"},
      {"unknown keys skipped", R"({"title":"T","url":"u","tags":{"a":[1]}})",
       R"({"id":"u","title":"T","summary":"","url":"u"})"},
  };
  for (const auto& c : cases) {
    // The item is wrapped in brackets because the feed is read as a list.
    auto items = json::parse<std::vector<ApiNewsItem>>(std::string("[") + c.item + "]");
    ASSERT_TRUE(items) << c.what << ": " << items.error().text();
    const auto shown = convert_news_items(*items);
    if (!c.shown) {
      EXPECT_TRUE(shown.empty()) << c.what;
    } else {
      ASSERT_EQ(shown.size(), 1u) << c.what;
      // Compares the compact text, so the order of the keys and the absence of imageUrl and date
      // are checked along with the values.
      EXPECT_EQ(json::to_compact(shown[0]), c.shown) << c.what;
    }
  }
}

TEST(NewsConversion, KeepsEveryConvertibleItemInAnswerOrder) {
  nlohmann::json answer = nlohmann::json::array();
  for (int i = 0; i < 20; ++i) {
    // Items 4, 9, 14 and 19 get an empty title and are dropped, which leaves 16 of 20. The fifth
    // one shown is therefore id 5, and the last is 18.
    answer.push_back({{"id", i}, {"title", i % 5 == 4 ? "" : "t" + std::to_string(i)}, {"url", "u"}});
  }
  const auto shown = convert_news_items(json::parse<std::vector<ApiNewsItem>>(answer.dump()).value());
  // Has to stop the test on a wrong size, since front() and back() on an empty vector are
  // undefined.
  ASSERT_EQ(shown.size(), 16u);
  EXPECT_EQ(shown.front().id, "0");
  EXPECT_EQ(shown[4].id, "5");
  EXPECT_EQ(shown.back().id, "18");
}

// A wrong type in one item refuses the whole list, whereas a blank title costs just that item. A
// number is refused as a title though it is accepted as an id. imageUrl and image_url_alt name the
// same field, so an item with both is refused as a duplicate.
TEST(NewsConversion, AnswersThatAreNotANewsListAreRefusedWhole) {
  const char* answers[] = {
      R"({"items":[]})",
      R"([{"title":"ok","url":"u"},{"title":5,"url":"u"}])",
      R"([{"title":"T","url":"u","imageUrl":"a","image_url_alt":"b"}])",
      R"([{"title":"a","title":"b","url":"u"}])",
      R"([] [])",
      R"("news")",
      // An id is kept as any JSON value, and no value holds this number.
      R"([{"id":1e999,"title":"t","url":"u"}])",
  };
  // 1e999 lies beyond the largest double, about 1.8e308.
  for (const char* answer : answers) EXPECT_FALSE(json::parse<std::vector<ApiNewsItem>>(answer)) << answer;
  // Under a key of its own the same number is merely skipped.
  EXPECT_TRUE(json::parse<std::vector<ApiNewsItem>>(R"([{"views":1e999,"title":"t","url":"u"}])"));
}

// The good answer for vizoz-site is in place before a test body runs; a test that needs another
// one replaces it with set_news.
class NewsCommands : public FeedsFixture {
 protected:
  NewsCommands() { feeds.set_news("vizoz-site", test::Reply::json(200, kOneItem)); }

  static constexpr const char* kOneItem = R"([{"id":1,"title":"Hello","url":"https://n/1"}])";
  // What kOneItem becomes: the number id turns into text, and the absent summary into an empty
  // one.
  static constexpr const char* kOneItemShown = R"([{"id":"1","title":"Hello","summary":"","url":"https://n/1"}])";

  // `extra` is put into the request as raw JSON after the game's uid, so it must begin with a
  // comma. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
  // value.
  nlohmann::json news(const std::string& uid = "vizoz", const char* extra = "") {
    const auto a = call("get_game_news_with_cache", uid, extra);
    EXPECT_TRUE(a.ok) << a.json;
    return parsed(a);
  }
  // Reads the disk anew on each call, so it shows what was stored and not what the running cache
  // holds.
  nlohmann::json file() { return nlohmann::json::parse(test::read_file(sandbox.data_dir() / "news-cache.json")); }
};

TEST_F(NewsCommands, AnswersAFreshEntryWithoutARequestUpTo300Seconds) {
  const auto first = call("get_game_news_with_cache", "vizoz");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.json,
            std::string(R"({"items":)") + kOneItemShown +
                R"(,"cache":{"lastFetched":1700000000,"isStale":false,"ageSecs":0,"itemCount":1},"isFallback":false})");
  ASSERT_EQ(feeds.news_requests(), 1u);
  EXPECT_EQ(feeds.server().requests()[0].query, "site=vizoz-site&page=1&count=16");

  // The offset counts from the latest fetch, not from the start of the test, and `requests` is how
  // many new requests the step may cause.
  struct Step {
    std::uint64_t after_last_fetch;
    const char* extra;
    std::size_t requests;
  };
  // Age 300 is still fresh and 301 is not. A forced refresh asks even at age 0, while null and
  // false act like an absent key. Traced from 1700000000: the first step asks nothing, the second
  // fetches at 1700000301, the third fetches again at that same second, and the last two are
  // answered from that entry at age 10.
  const Step steps[] = {
      {300, "", 0},
      {301, "", 1},
      {0, R"(,"forceRefresh":true)", 1},
      {10, R"(,"forceRefresh":null)", 0},
      {10, R"(,"forceRefresh":false)", 0},
  };
  std::uint64_t last_fetch = kStart;
  for (const auto& s : steps) {
    set_now(last_fetch + s.after_last_fetch);
    // The feed's count runs on through the whole test, so each step compares it with the value
    // just before its call.
    const std::size_t before = feeds.news_requests();
    const auto answer = news("vizoz", s.extra);
    EXPECT_EQ(feeds.news_requests() - before, s.requests) << s.after_last_fetch << s.extra;
    EXPECT_EQ(answer["items"], nlohmann::json::parse(kOneItemShown));
    EXPECT_EQ(answer["isFallback"], false);
    // After a fetch the entry carries the present time, so the two checks below expect an age of
    // 0; without one they expect the old time and the full offset.
    if (s.requests) last_fetch = now->load();
    EXPECT_EQ(answer["cache"]["lastFetched"], last_fetch);
    EXPECT_EQ(answer["cache"]["ageSecs"], now->load() - last_fetch);
  }

  // A clock set back: the entry lies in the future, counts as fresh and is 0 seconds old.
  set_now(last_fetch - 1000);
  const std::size_t before = feeds.news_requests();
  EXPECT_EQ(news()["cache"]["ageSecs"], 0);
  EXPECT_EQ(feeds.news_requests(), before);

  // A forceRefresh of the wrong type is an error and is not read as false. A call without a game
  // uid fails as well.
  const auto bad = call("get_game_news_with_cache", "vizoz", R"(,"forceRefresh":"yes")");
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(app().call("get_game_news_with_cache", "{}").ok);
}

// Without an entry the metadata is null. With one, staleness and age are worked out from the clock
// at each call: the same entry is stale at 301 seconds, then fresh with age 0 once the clock
// stands before its fetch.
TEST_F(NewsCommands, MetadataOfTheStoredEntry) {
  EXPECT_EQ(call("get_news_cache_metadata", "vizoz").json, "null");
  news();
  EXPECT_EQ(call("get_news_cache_metadata", "vizoz").json,
            R"({"lastFetched":1700000000,"isStale":false,"ageSecs":0,"itemCount":1})");
  set_now(kStart + 301);
  EXPECT_EQ(call("get_news_cache_metadata", "vizoz").json,
            R"({"lastFetched":1700000000,"isStale":true,"ageSecs":301,"itemCount":1})");
  set_now(kStart - 5);
  EXPECT_EQ(call("get_news_cache_metadata", "vizoz").json,
            R"({"lastFetched":1700000000,"isStale":false,"ageSecs":0,"itemCount":1})");
  EXPECT_FALSE(app().call("get_news_cache_metadata", R"({"gameUid":7})").ok);
}

// Release information that cannot be read fails the fetch as a failed request does, and offline
// mode asks nothing: either way the last good entry is answered, marked stale, and kept.
TEST_F(NewsCommands, UnreadableReleaseInformationAndOfflineModeKeepTheLastGoodEntry) {
  // Puts the good entry in the cache that each case below has to fall back on.
  news();
  const std::string stored = test::read_file(sandbox.data_dir() / "news-cache.json");
  std::uint64_t age = 0;
  for (const auto& c : no_answer_cases("vizoz")) {
    SCOPED_TRACE(c.what);
    c.make();
    test::LogCapture logs(log::Level::Warn);
    // The clock moves 10 seconds per case while lastFetched stays, so the ages run 10, 20, 30 and
    // on. The entry is still within its 300 seconds, which is why the calls force a refresh.
    set_now(kStart + (age += 10));
    EXPECT_EQ(call("get_game_news_with_cache", "vizoz", R"(,"forceRefresh":true)").json,
              std::string(R"({"items":)") + kOneItemShown +
                  R"(,"cache":{"lastFetched":1700000000,"isStale":true,"ageSecs":)" + std::to_string(age) +
                  R"(,"itemCount":1},"isFallback":true})");
    expect_fallback_warnings(logs, c, "news", "vizoz", age);
    EXPECT_EQ(test::read_file(sandbox.data_dir() / "news-cache.json"), stored);
  }
  // Offline and past the 300 seconds: still the stored entry, and no request.
  set_now(kStart + 301);
  EXPECT_EQ(news()["isFallback"], true);
  // The one request is the very first fetch: none of the cases got as far as asking the news feed.
  EXPECT_EQ(feeds.news_requests(), 1u);

  // Without an entry: the empty list, marked stale so that it is asked again, and nothing stored.
  write_release("river", "river-site");
  // An answer made up on the spot carries the present time, 1700000301, and is stale at age 0, a
  // pair that the age rule alone would not give.
  EXPECT_EQ(
      call("get_game_news_with_cache", "river").json,
      R"({"items":[],"cache":{"lastFetched":1700000301,"isStale":true,"ageSecs":0,"itemCount":0},"isFallback":false})");
  EXPECT_EQ(call("get_news_cache_metadata", "river").json, "null");
  EXPECT_FALSE(file()["entries"].contains("river"));
}

TEST_F(NewsCommands, AFailedFetchAnswersTheLastGoodEntryAndKeepsIt) {
  news();
  const std::string stored = test::read_file(sandbox.data_dir() / "news-cache.json");
  // The failures cover an error status, a lost connection, a wrong document shape, an unreadable
  // item and an oversized body. 5u << 20 makes the summary 5242880 bytes long.
  const test::Reply failures[] = {
      test::Reply::with_status(500),
      test::Reply::dropped(),
      test::Reply::json(200, R"({"items":[]})"),
      test::Reply::json(200, R"([{"title":["no"],"url":"u"}])"),
      // Well-formed, but more than a feed answer may be: not read whole.
      test::Reply::json(200,
                        R"([{"title":"Big","url":"https://n/2","summary":")" + std::string(5u << 20, 'x') + R"("}])"),
  };
  std::uint64_t age = 0;
  for (const auto& failure : failures) {
    // A new capture for each failure, so the counts of one line below hold for this failure alone.
    test::LogCapture logs(log::Level::Warn);
    feeds.set_news("vizoz-site", failure);
    set_now(kStart + (age += 10));
    const auto a = call("get_game_news_with_cache", "vizoz", R"(,"forceRefresh":true)");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, std::string(R"({"items":)") + kOneItemShown +
                          R"(,"cache":{"lastFetched":1700000000,"isStale":true,"ageSecs":)" + std::to_string(age) +
                          R"(,"itemCount":1},"isFallback":true})");
    // Two warnings are expected per failure, one naming the site and one giving the age of the
    // fallback. Both carry the prefix "HTTP error: " for all the failures here, even when the body
    // arrived but could not be read.
    EXPECT_EQ(logs.messages_containing("Failed to fetch news for vizoz (vizoz-site): HTTP error: ").size(), 1u);
    EXPECT_EQ(logs.messages_containing("Failed to fetch news for vizoz, using cached fallback (age: " +
                                       std::to_string(age) + "s): HTTP error: ")
                  .size(),
              1u);
    EXPECT_EQ(test::read_file(sandbox.data_dir() / "news-cache.json"), stored);
  }
  // The entry was not renewed: still stale for the metadata, still served until a fetch works.
  EXPECT_EQ(parsed(call("get_news_cache_metadata", "vizoz"))["isStale"], false);
  // Five failures have brought the age to 50 seconds, so the metadata above still says fresh: the
  // stale mark in a fallback answer belongs to that answer and is not kept with the entry. Past
  // 300 seconds the age alone makes it stale.
  set_now(kStart + 301);
  EXPECT_EQ(parsed(call("get_news_cache_metadata", "vizoz"))["isStale"], true);

  // Without an entry: the empty list, marked stale so that it is asked again, and nothing stored.
  write_release("river", "river-site");
  feeds.set_news("river-site", test::Reply::with_status(503));
  EXPECT_EQ(
      call("get_game_news_with_cache", "river").json,
      R"({"items":[],"cache":{"lastFetched":1700000301,"isStale":true,"ageSecs":0,"itemCount":0},"isFallback":false})");
  // Had the empty answer been stored, it would count as a fresh entry and hold back the next fetch
  // for 300 seconds.
  EXPECT_EQ(call("get_news_cache_metadata", "river").json, "null");
  EXPECT_FALSE(file()["entries"].contains("river"));
}

TEST_F(NewsCommands, SiteAndEndpoint) {
  start();
  test::LogCapture logs(log::Level::Warn);
  // A blank site: nothing asked, nothing logged, an empty list stored.
  write_release("vizoz", " \t ");
  // A blank site is a valid state with no news, not a failure, so its empty list is stored like a
  // fetched one.
  EXPECT_EQ(news()["items"], nlohmann::json::array());
  EXPECT_EQ(feeds.news_requests(), 0u);
  // Only the news feed's lines: the start-up refresh of the repository runs beside the test and
  // logs its own failure to reach the (unserved) repository.
  for (const auto& line : logs.lines()) EXPECT_NE(line.target, "kestro_launcher_lib::services::news") << line.message;
  EXPECT_EQ(file()["entries"]["vizoz"]["items"], nlohmann::json::array());

  // The site is form-encoded after the endpoint's own query; the fragment stays last.
  write_release("vizoz", " my site&x=é ");
  // The answer is registered under the trimmed site, while the release information carries blanks
  // around it.
  feeds.set_news("my site&x=é", test::Reply::json(200, kOneItem));
  sandbox.env().set("KESTRO_LAUNCHER_NEWS_URL", feeds.news_url() + "?lang=fr#top");
  // The empty list stored above is still fresh, so without the forced refresh the feed would not
  // be asked.
  EXPECT_EQ(news("vizoz", R"(,"forceRefresh":true)")["items"], nlohmann::json::parse(kOneItemShown));
  // Form encoding turns the blank into +, & into %26, = into %3D and é into its two UTF-8 bytes,
  // %C3%A9. An unescaped & would have split the site into two parameters. The fragment is not part
  // of the query the server receives.
  EXPECT_EQ(feeds.server().requests().back().query, "lang=fr&site=my+site%26x%3D%C3%A9&page=1&count=16");

  // An empty endpoint is no URL: a parse failure, logged, and the last entry answered.
  sandbox.env().set("KESTRO_LAUNCHER_NEWS_URL", "");
  // A variable set to an empty text is used as it is and does not bring back the default endpoint.
  const auto a = news("vizoz", R"(,"forceRefresh":true)");
  EXPECT_EQ(a["isFallback"], true);
  EXPECT_EQ(logs.messages_containing("Failed to fetch news for vizoz (my site&x=é): Parse error: ").size(), 1u);
}

TEST_F(NewsCommands, TheFileHoldsEveryEntryPrettyPrintedInStoreOrder) {
  // The first item fills the optional keys and the second has none of them, so the file shows both
  // forms; the second also takes its id from its url, v.
  feeds.set_news(
      "vizoz-site",
      test::Reply::json(
          200,
          R"([{"id":"a","title":"A","url":"u","summary":" s ","image_url":"i","date":"d"},{"title":"B","url":"v"}])"));
  write_release("river", "river-site");
  feeds.set_news("river-site", test::Reply::json(200, "[]"));
  news("vizoz");
  // One second apart, so each entry can be told by its own lastFetched.
  set_now(kStart + 1);
  news("river");
  // ordered_json keeps the order written here. Plain json sorts its keys, which would put river
  // before vizoz and date before id, and the byte comparison below would fail.
  nlohmann::ordered_json expected = {
      {"entries",
       {{"vizoz",
         {{"items",
           {{{"id", "a"}, {"title", "A"}, {"summary", " s "}, {"imageUrl", "i"}, {"url", "u"}, {"date", "d"}},
            {{"id", "v"}, {"title", "B"}, {"summary", ""}, {"url", "v"}}}},
          {"lastFetched", kStart},
          {"isStale", false}}},
        {"river", {{"items", nlohmann::ordered_json::array()}, {"lastFetched", kStart + 1}, {"isStale", false}}}}}};
  EXPECT_EQ(test::read_file(sandbox.data_dir() / "news-cache.json"), expected.dump(2));
}

TEST_F(NewsCommands, TheSetupHookLoadsTheFileBeforeAnyCommand) {
  // The entry is ten seconds old by the real clock and 0 by the clock set below, so it is fresh
  // under either.
  const auto fetched = static_cast<std::uint64_t>(util::unix_now_secs_u64() - 10);
  test::write_file(sandbox.data_dir() / "news-cache.json", R"({"entries":{"vizoz":{"items":[],"lastFetched":)" +
                                                               std::to_string(fetched) + R"(,"isStale":true}}})");
  start();
  set_now(fetched);
  // The file says isStale true and the answer says false: the stored flag gives way to the age.
  EXPECT_EQ(call("get_news_cache_metadata", "vizoz").json,
            R"({"lastFetched":)" + std::to_string(fetched) + R"(,"isStale":false,"ageSecs":0,"itemCount":0})");
  EXPECT_EQ(news()["items"], nlohmann::json::array());
  // An empty list loaded from disk is an entry like any other, so it answers without a request.
  EXPECT_EQ(feeds.news_requests(), 0u);
}

TEST(NewsCacheLoading, StalenessIsRecomputedFromTheAge) {
  test::Sandbox sandbox;
  constexpr std::uint64_t kStart = 1'700'000'000;
  // Measured from 1700000000 the entries are 300 and 301 seconds old and one lies in the future,
  // so only the second is stale. The stored flag says otherwise in two of them and may be absent,
  // as in over-300. The unknown keys `version` and `extra` are skipped.
  test::write_file(sandbox.data_dir() / "news-cache.json", R"({"version": 2, "entries": {
    "exactly-300": {"items": [], "lastFetched": 1699999700, "isStale": true},
    "over-300": {"items": [], "lastFetched": 1699999699},
    "future": {"items": [{"id": "1", "title": "T", "summary": "", "url": "u", "extra": 1}], "lastFetched": 1800000000, "isStale": true}
  }})");
  NewsCacheState cache;
  // Set before the load, because the ages are measured against this clock. The lambda needs no
  // capture, as kStart is a compile-time constant.
  cache.set_clock([] { return kStart; });
  test::LogCapture logs(log::Level::Info);
  load_news_cache(cache);
  EXPECT_EQ(logs.messages_containing("Loaded news cache with 3 entries").size(), 1u);
  EXPECT_FALSE(news_cache_get(cache, "exactly-300")->is_stale);
  EXPECT_TRUE(news_cache_get(cache, "over-300")->is_stale);
  EXPECT_FALSE(news_cache_get(cache, "future")->is_stale);
  EXPECT_EQ(news_cache_get(cache, "future")->items.at(0).url, "u");
}

TEST(NewsCacheLoading, ABrokenFileLeavesTheCacheEmptyWithOneWarning) {
  test::Sandbox sandbox;
  struct Case {
    const char* what;
    // No value means that no file is written for the case, which differs from a file with empty
    // content.
    std::optional<std::string> text;
    const char* log;  // nullptr: no line at all
  };
  // A missing file is an ordinary first start and logs nothing, while a valid file without entries
  // logs a load of 0. One bad entry discards the whole file: in the last case the good entry "ok"
  // is not kept either.
  const Case cases[] = {
      {"no file", std::nullopt, nullptr},
      {"empty entries", R"({"entries":{}})", "Loaded news cache with 0 entries"},
      {"no entries", R"({"items":[]})", "Failed to load news cache from disk: JSON error: missing field `entries`"},
      {"text after the document", R"({"entries":{}} x)", "Failed to load news cache from disk: JSON error: "},
      {"entries twice", R"({"entries":{},"entries":{}})",
       "Failed to load news cache from disk: JSON error: duplicate field `entries`"},
      {"entry without lastFetched", R"({"entries":{"a":{"items":[]}}})",
       "Failed to load news cache from disk: JSON error: missing field `lastFetched`"},
      {"entry without items", R"({"entries":{"a":{"lastFetched":1}}})",
       "Failed to load news cache from disk: JSON error: missing field `items`"},
      {"item without url",
       R"({"entries":{"ok":{"items":[],"lastFetched":1},"a":{"items":[{"id":"1","title":"T","summary":""}],"lastFetched":1}}})",
       "Failed to load news cache from disk: JSON error: missing field `url`"},
  };
  const auto path = sandbox.data_dir() / "news-cache.json";
  for (const auto& c : cases) {
    // Clears the file of the case before; removing a path that does not exist is no error.
    std::filesystem::remove(path);
    if (c.text) test::write_file(path, *c.text);
    NewsCacheState cache;
    // Captures from Info upwards, so that the line for a successful load is seen as well as the
    // warnings.
    test::LogCapture logs(log::Level::Info);
    load_news_cache(cache);
    EXPECT_EQ(cache.size(), 0u) << c.what;
    const auto lines = logs.lines();
    if (!c.log) {
      EXPECT_TRUE(lines.empty()) << c.what;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      // rfind with position 0 can match at the very start alone, so this tests for a prefix and
      // leaves the parser's own wording after it open.
      EXPECT_EQ(lines[0].message.rfind(c.log, 0), 0u) << c.what << ": " << lines[0].message;
    }
  }

  // A file that is there but cannot be read is a failure too, not an empty start.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(path.filename(), path);  // a loop: opening it fails with ELOOP
  NewsCacheState cache;
  test::LogCapture logs(log::Level::Info);
  load_news_cache(cache);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The prefix tells a file that could not be read (IO error) from one that was read but not
  // understood (JSON error).
  EXPECT_EQ(lines[0].message.rfind("Failed to load news cache from disk: IO error: ", 0), 0u) << lines[0].message;
}

}  // namespace
}  // namespace kestro::catalog
