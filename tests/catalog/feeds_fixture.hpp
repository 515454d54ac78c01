#pragma once

// The launcher with its news and status services on a loopback server, a game "vizoz" whose
// release information names the site "vizoz-site", and the two caches on a clock the test sets.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/catalog/assets.hpp"
#include "core/catalog/news_feed.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/catalog/server_status.hpp"
#include "support/app_harness.hpp"
#include "support/fake_feeds.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"

namespace kestro::catalog {

class FeedsFixture : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kStart = 1'700'000'000;

  FeedsFixture() {
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY",
                          "KESTRO_LAUNCHER_OFFLINE_MODE", "KESTRO_LAUNCHER_LOG_FULL_URLS"}) {
      sandbox.env().unset(v);
    }
    sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
    sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "127.0.0.1");
    sandbox.env().set("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", "1");
    sandbox.env().set("KESTRO_LAUNCHER_NEWS_URL", feeds.news_url());
    sandbox.env().set("KESTRO_LAUNCHER_STATUS_URL", feeds.status_url());
    write_release("vizoz", "vizoz-site");
  }

  // Starts the launcher (loading the cache files as they are now) on the test's clock.
  test::AppHarness& start() {
    harness = std::make_unique<test::AppHarness>();
    const auto clock = [now = now] { return now->load(); };
    news_cache().set_clock(clock);
    status_cache().set_clock(clock);
    return *harness;
  }
  test::AppHarness& app() {
    if (!harness) start();
    return *harness;
  }

  void write_release(const std::string& uid, const std::string& site) {
    test::write_file(game_asset_paths(uid)->release_json, nlohmann::json{{"displayName", uid}, {"news", site}}.dump());
  }
  void set_now(std::uint64_t t) { now->store(t); }

  // Ways the game's release information becomes unreadable, or offline mode asks nothing, each
  // with the warning text it gives (none for offline mode); each undoes the one before.
  struct NoAnswer {
    const char* what;
    std::function<void()> make;
    std::string warning;
  };
  std::vector<NoAnswer> no_answer_cases(const std::string& uid) {
    const auto release = game_asset_paths(uid)->release_json;
    const auto replace = [release](const std::function<void()>& make) {
      return [release, make] {
        std::filesystem::remove(release);
        make();
      };
    };
    return {
        {"missing", replace([] {}), "IO error: No such file or directory (os error 2)"},
        {"not JSON", replace([release] { test::write_file(release, "{"); }),
         "JSON error: EOF while parsing an object at line 1 column 1"},
        {"blank name", replace([release] { test::write_file(release, R"({"displayName":" ","news":"s"})"); }),
         "Invalid release info: displayName is required"},
        {"a FIFO", replace([release] { ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0); }),
         "IO error: " + release.string() + " is not a regular file"},
        {"linked to /dev/zero", replace([release] { std::filesystem::create_symlink("/dev/zero", release); }),
         "IO error: " + release.string() + " is not a regular file"},
        {"offline", replace([this, uid] {
           write_release(uid, uid + "-site");
           sandbox.env().set("KESTRO_LAUNCHER_OFFLINE_MODE", "on");
         }),
         ""},
    };
  }
  // The warnings of one fetch without an answer that fell back on an entry `age` seconds old.
  static void expect_fallback_warnings(const test::LogCapture& logs, const NoAnswer& c, const std::string& feed,
                                       const std::string& uid, std::uint64_t age) {
    if (c.warning.empty()) {
      EXPECT_TRUE(logs.lines().empty());
      return;
    }
    EXPECT_EQ(logs.messages_containing("Failed to read release.json for " + uid + ": " + c.warning).size(), 1u);
    EXPECT_EQ(logs.messages_containing("Failed to fetch " + feed + " for " + uid +
                                       ", using cached fallback (age: " + std::to_string(age) + "s): " + c.warning)
                  .size(),
              1u);
  }

  NewsCacheState& news_cache() { return *harness->app().try_state<NewsCacheState>(); }
  ServerStatusCacheState& status_cache() { return *harness->app().try_state<ServerStatusCacheState>(); }

  shell::Answer call(const std::string& command, const std::string& uid, const char* extra = "") {
    return app().call(command, R"({"gameUid":")" + uid + "\"" + extra + "}");
  }
  static nlohmann::json parsed(const shell::Answer& a) { return nlohmann::json::parse(a.json); }

  test::Sandbox sandbox;
  test::FakeFeeds feeds;
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(kStart);
  std::unique_ptr<test::AppHarness> harness;
};

}  // namespace kestro::catalog
