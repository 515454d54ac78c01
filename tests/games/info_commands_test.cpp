#include <gtest/gtest.h>

#include "catalog/feeds_fixture.hpp"

namespace kestro::catalog {
namespace {

constexpr const char* kNewsItems = R"([{"id":1,"title":"Patch","url":"https://n/1"}])";
constexpr const char* kNewsShown = R"([{"id":"1","title":"Patch","summary":"","url":"https://n/1"}])";

class InfoCommands : public FeedsFixture {
 protected:
  std::string news_file() { return test::read_file(sandbox.data_dir() / "news-cache.json"); }
};

TEST_F(InfoCommands, NewsIsServedFromTheCacheForFiveMinutesAndFallsBackOnItAfterAFailedFetch) {
  feeds.set_news("vizoz-site", test::Reply::json(200, kNewsItems));
  start();
  auto a = call("get_game_news", "vizoz");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, kNewsShown);
  EXPECT_EQ(feeds.news_requests(), 1u);
  EXPECT_EQ(news_cache().get("vizoz")->last_fetched, kStart);

  // 300 seconds old is fresh, 301 is not.
  set_now(kStart + 300);
  EXPECT_EQ(call("get_game_news", "vizoz", R"(,"forceRefresh":null)").json, kNewsShown);
  EXPECT_EQ(feeds.news_requests(), 1u);
  set_now(kStart + 301);
  EXPECT_EQ(call("get_game_news", "vizoz").json, kNewsShown);
  EXPECT_EQ(feeds.news_requests(), 2u);

  // The service down: even a fresh entry is answered when a refresh is forced, with the warning,
  // and the entry stays as it was.
  const std::string stored = news_file();
  feeds.set_news("vizoz-site", test::Reply::with_status(503));
  set_now(kStart + 311);
  {
    test::LogCapture logs(log::Level::Warn);
    a = call("get_game_news", "vizoz", R"(,"forceRefresh":true)");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, kNewsShown);
    EXPECT_EQ(logs.messages_containing("Failed to fetch news for vizoz, using cached fallback (age: 10s): HTTP error: ")
                  .size(),
              1u);
  }
  EXPECT_EQ(feeds.news_requests(), 3u);
  EXPECT_EQ(news_file(), stored);

  // An empty answer is an answer: it replaces the items.
  feeds.set_news("vizoz-site", test::Reply::json(200, "[]"));
  EXPECT_EQ(call("get_game_news", "vizoz", R"(,"forceRefresh":true)").json, "[]");
  EXPECT_EQ(news_cache().get("vizoz")->items.size(), 0u);

  // No entry to fall back on: the error text.
  write_release("river", "river-site");
  feeds.set_news("river-site", test::Reply::with_status(404));
  a = call("get_game_news", "river");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json.rfind(R"("HTTP error: )", 0), 0u) << a.json;
  EXPECT_FALSE(news_cache().get("river"));
}

// Offline mode asks nothing and keeps the entry: the player still sees the news they had. Without
// an entry, and for release information that cannot be read, there is nothing to show.
TEST_F(InfoCommands, NewsWithoutARequestKeepsTheCachedEntry) {
  feeds.set_news("vizoz-site", test::Reply::json(200, kNewsItems));
  start();
  ASSERT_EQ(call("get_game_news", "vizoz").json, kNewsShown);
  const std::string stored = news_file();
  set_now(kStart + 301);
  for (const auto& c : no_answer_cases("vizoz")) {
    SCOPED_TRACE(c.what);
    c.make();
    test::LogCapture logs(log::Level::Warn);
    EXPECT_EQ(call("get_game_news", "vizoz").json, kNewsShown);
    expect_fallback_warnings(logs, c, "news", "vizoz", 301);
    EXPECT_EQ(news_file(), stored);
  }
  EXPECT_EQ(call("get_game_news", "river", R"(,"forceRefresh":true)").json, "[]");
  sandbox.env().unset("KESTRO_LAUNCHER_OFFLINE_MODE");
  EXPECT_EQ(call("get_game_news", "river").json, "[]");
  EXPECT_FALSE(news_cache().get("river"));
  EXPECT_EQ(feeds.news_requests(), 1u);
}

TEST_F(InfoCommands, StatusIsAskedOnEveryCallAndNeverCached) {
  feeds.set_status("vizoz-site", test::Reply::json(200, R"({"status":"online","online":12,"type":"eu"})"));
  start();
  for (int i = 0; i < 2; ++i) {
    const auto a = call("get_game_status", "vizoz");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, R"({"online":true,"players":12,"maintenance":false,"serverType":"eu"})");
  }
  EXPECT_EQ(feeds.status_requests(), 2u);
  EXPECT_FALSE(status_cache().get("vizoz"));
  EXPECT_FALSE(std::filesystem::exists(sandbox.data_dir() / "server-status-cache.json"));

  feeds.set_status("vizoz-site", test::Reply::with_status(500));
  auto a = call("get_game_status", "vizoz");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json.rfind(R"("HTTP error: )", 0), 0u) << a.json;

  // Nothing to ask: the status shown when nothing is known.
  sandbox.env().set("KESTRO_LAUNCHER_OFFLINE_MODE", "1");
  a = call("get_game_status", "vizoz");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, R"({"online":false,"players":0,"maintenance":false})");
  EXPECT_EQ(feeds.status_requests(), 3u);
}

TEST_F(InfoCommands, ReleaseInformationAndSelection) {
  auto a = call("get_release_info", "vizoz");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(parsed(a)["displayName"], "vizoz");
  EXPECT_EQ(parsed(a)["news"], "vizoz-site");
  a = call("get_release_info", "river");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"x("IO error: No such file or directory (os error 2)")x");

  auto& repo = *app().app().try_state<RepoState>();
  for (const char* uid : {"nope", "vizoz", ""}) {
    a = app().call("select_game", nlohmann::json{{"uid", uid}}.dump());
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, "null");
    EXPECT_EQ(repo.selected_game(), uid);
  }
  EXPECT_FALSE(app().call("select_game", R"({"gameUid":"vizoz"})").ok);
}

}  // namespace
}  // namespace kestro::catalog
