/*
 * Checks how query pairs are added to a feed's endpoint, and that the news and status caches agree
 * with their files after many refreshes at once and keep working with no data directory. The cache
 * tests run the launcher's commands against the loopback feeds of FeedsFixture. They then compare
 * the answers, the files, the entries in memory and the number of requests the feeds saw.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/json/json.hpp"
#include "core/net/url.hpp"
#include "feeds_fixture.hpp"

namespace kestro::catalog {
namespace {

TEST(FeedUrls, QueryPairsGoAfterTheEndpointsOwnQuery) {
  struct Case {
    const char* endpoint;
    const char* url;
  };
  // The pairs join an existing query with &, take over an empty one after a bare ?, and go before
  // a fragment. An endpoint without a path gains a slash first.
  const Case cases[] = {
      {"https://h.example/news/get", "https://h.example/news/get?site=a+b%2F%C3%A9&page=1"},
      {"https://h.example/news/get?", "https://h.example/news/get?site=a+b%2F%C3%A9&page=1"},
      {"https://h.example/news/get?lang=fr", "https://h.example/news/get?lang=fr&site=a+b%2F%C3%A9&page=1"},
      {"https://h.example/n#frag", "https://h.example/n?site=a+b%2F%C3%A9&page=1#frag"},
      {"https://h.example", "https://h.example/?site=a+b%2F%C3%A9&page=1"},
  };
  for (const auto& c : cases) {
    const auto url = net::with_query_pairs(net::Url::parse(c.endpoint).value(), {{"site", "a b/é"}, {"page", "1"}});
    EXPECT_EQ(url.text(), c.url) << c.endpoint;
  }
  // Form encoding differs from path encoding: a space becomes + and ~ is escaped, while * stays.
  EXPECT_EQ(net::form_urlencode("A-z_0.9*~ +&="), "A-z_0.9*%7E+%2B%26%3D");
}

// Answers of calls sent all at once.
std::vector<shell::Answer> call_all(test::AppHarness& h,
                                    const std::vector<std::pair<std::string, std::string>>& calls) {
  // Held through a shared_ptr by each reply as well, so an answer that arrives after the wait has
  // timed out still writes to live memory.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<shell::Answer>> answers;
    std::size_t done = 0;
  };
  auto shared = std::make_shared<Shared>();
  // Sized before the first dispatch: each reply fills the slot of its own index, so the answers
  // keep the order of the calls however they finish.
  shared->answers.resize(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    shell::CommandCall call;
    call.name = calls[i].first;
    call.payload = nlohmann::json::parse(calls[i].second);
    call.reply = shell::Reply([shared, i](shell::Answer a) {
      std::lock_guard lock(shared->mu);
      shared->answers[i] = std::move(a);
      ++shared->done;
      shared->cv.notify_all();
    });
    h.app().dispatch(std::move(call));
  }
  std::unique_lock lock(shared->mu);
  // A timeout fails the test but does not return; the lock is still held while the slots are read
  // below.
  EXPECT_TRUE(shared->cv.wait_for(lock, test::kTaskWait.limit, [&] { return shared->done == calls.size(); }));
  std::vector<shell::Answer> out;
  // A call without an answer becomes a rejection, so the result has one entry per call and the
  // caller's check on ok fails for it.
  for (auto& a : shared->answers) out.push_back(a.value_or(shell::Answer::reject_text("no answer")));
  return out;
}

class FeedCaches : public FeedsFixture {};

TEST_F(FeedCaches, ConcurrentForcedRefreshesLeaveTheFileAsTheCacheStands) {
  // Every answer differs, so a write of an older snapshot landing last would show.
  auto served = std::make_shared<std::atomic<int>>(0);
  for (int g = 0; g < 10; ++g) {
    const std::string uid = "game" + std::to_string(g), site = "site" + std::to_string(g);
    write_release(uid, site);
    feeds.set_news(site, [served](const test::RecordedRequest&) {
      return test::Reply::json(200, R"([{"id":)" + std::to_string(++*served) + R"(,"title":"T","url":"u"}])");
    });
    feeds.set_status(site, [served](const test::RecordedRequest&) {
      return test::Reply::json(200, R"({"status":"online","online":)" + std::to_string(++*served) + "}");
    });
  }
  struct Cache {
    const char* command;
    const char* file;
  };
  for (const auto& c : {Cache{"get_game_news_with_cache", "news-cache.json"},
                        Cache{"get_game_status_with_cache", "server-status-cache.json"}}) {
    std::vector<std::pair<std::string, std::string>> calls;
    for (int i = 0; i < 50; ++i) {
      // Fifty forced calls over ten games make five competing refreshes of each entry: game3, for
      // example, gets calls 3, 13, 23, 33 and 43.
      calls.emplace_back(c.command, R"({"gameUid":"game)" + std::to_string(i % 10) + R"(","forceRefresh":true})");
    }
    for (const auto& a : call_all(app(), calls)) EXPECT_TRUE(a.ok) << a.json;

    const auto file = nlohmann::json::parse(test::read_file(sandbox.data_dir() / c.file));
    ASSERT_EQ(file["entries"].size(), 10u) << c.file;
    for (int g = 0; g < 10; ++g) {
      const std::string uid = "game" + std::to_string(g);
      const auto& entry = file["entries"][uid];
      // Only news entries have "items", which tells the two files apart within one loop.
      if (entry.contains("items")) {
        // The entry in memory goes through the launcher's own JSON writer, so both sides have the
        // same field names and form.
        EXPECT_EQ(entry["items"], nlohmann::json::parse(json::to_compact(news_cache().get(uid)->items))) << uid;
      } else {
        EXPECT_EQ(entry["status"]["players"], status_cache().get(uid)->status.players) << uid;
      }
    }
  }
  // One request per call: no forced refresh was answered from the cache or merged with another.
  EXPECT_EQ(feeds.news_requests(), 50u);
  EXPECT_EQ(feeds.status_requests(), 50u);
}

TEST_F(FeedCaches, WithoutADataDirectoryTheCommandsStillAnswer) {
  for (const char* v : {"KESTRO_LAUNCHER_DATA_DIR", "XDG_CONFIG_HOME", "HOME"}) sandbox.env().unset(v);
  sandbox.env().set("TMPDIR", (sandbox.root() / "tmp").string());
  // Started only after the variables are gone, as the cache files are loaded at start; the log
  // capture follows, so it holds nothing from the start itself.
  start();
  test::LogCapture logs(log::Level::Warn);
  // No release information without the data directory: nothing asked, nothing stored.
  EXPECT_EQ(
      call("get_game_news_with_cache", "vizoz").json,
      R"({"items":[],"cache":{"lastFetched":1700000000,"isStale":true,"ageSecs":0,"itemCount":0},"isFallback":false})");
  EXPECT_EQ(
      call("get_game_status_with_cache", "vizoz").json,
      R"({"status":{"online":false,"players":0,"maintenance":false},"cache":{"lastFetched":1700000000,"isStale":true,"ageSecs":0},"isFallback":false})");
  // Two warnings, one from each command, since both need the release file to learn the site.
  EXPECT_EQ(logs.messages_containing("Failed to read release.json for vizoz: Data directory not found").size(), 2u);
  EXPECT_EQ(feeds.news_requests() + feeds.status_requests(), 0u);

  // A store that cannot be written is logged; the entries live on in memory.
  Runtime& rt = app().app().runtime();
  // Stored directly, because the commands above had nothing to store and so never reached the
  // write that fails here.
  rt.block_on(store_news_entry(rt, news_cache(), "vizoz", {}));
  rt.block_on(status_cache().store(rt, "vizoz", CachedStatusEntry{}));
  EXPECT_EQ(logs.messages_containing("Failed to persist news cache: Data directory not found").size(), 1u);
  EXPECT_EQ(logs.messages_containing("Failed to persist server status cache: Data directory not found").size(), 1u);
  EXPECT_NE(call("get_news_cache_metadata", "vizoz").json, "null");
  EXPECT_NE(call("get_server_status_cache_metadata", "vizoz").json, "null");
}

}  // namespace
}  // namespace kestro::catalog
