#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "core/catalog/assets_bundle.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/games/refresh.hpp"
#include "core/games/startup.hpp"
#include "core/json/json.hpp"
#include "support/app_harness.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_content_repository.hpp"
#include "support/log_capture.hpp"
#include "support/no_free_files.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"

namespace kestro::games {

using namespace catalog;
namespace {

using test::TarEntry;

std::set<std::string> listing(const std::filesystem::path& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out.insert(std::filesystem::relative(e.path(), root).string());
  }
  return out;
}

std::size_t count_path(const test::LoopbackServer& server, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += r.path.starts_with(prefix) ? 1 : 0;
  return n;
}

class Refresh : public ::testing::Test {
 protected:
  Refresh() {
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY",
                          "KESTRO_LAUNCHER_OFFLINE_MODE", "KESTRO_API_URL"}) {
      sandbox.env().unset(v);
    }
    sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
    sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "127.0.0.1");
    sandbox.env().set("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", "1");
    sandbox.env().set("KESTRO_LAUNCHER_VAZIZA_URL", repo.index_url());
    sandbox.env().set("KESTRO_LAUNCHER_ASSETS_BASE_URL", repo.root() + "//");
    sandbox.env().set("KESTRO_LAUNCHER_PRERELEASE_URL", repo.pre_release_url());
    repo.set_pre_release(test::Reply::with_status(204));
  }

  // The index of these games, in this order; each value is the entry's JSON members.
  static std::string index(const std::vector<std::pair<std::string, std::string>>& games) {
    std::string body = R"({"version":1,"name":"main","games":{)";
    for (std::size_t i = 0; i < games.size(); ++i) {
      if (i) body += ",";
      body += "\"" + games[i].first + R"(":{"name":")" + games[i].first +
              R"(","platforms":{"windows":{"main":"1.0"}})" + (games[i].second.empty() ? "" : "," + games[i].second) +
              "}";
    }
    return body + "}}";
  }

  // Starts the launcher and waits for its first load to end.
  test::AppHarness& start() {
    harness = std::make_unique<test::AppHarness>();
    EXPECT_TRUE(logs.wait_for("Fetch", 1));
    EXPECT_TRUE(test::eventually([&] {
      return harness->shell().wait_for_event("games-loaded", std::chrono::milliseconds(0)) ||
             harness->shell().wait_for_event("games-error", std::chrono::milliseconds(0));
    })) << "the first load did not end";
    return *harness;
  }
  nlohmann::json games() { return nlohmann::json::parse(harness->call("get_games").json); }
  // The list as the page has it from the events so far: each whole list in place of the one
  // before, each changed record in place of the page's record of its uid.
  nlohmann::json page_list() {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : harness->shell().emitted()) {
      if (e.name == "games-loaded" || e.name == "games-updated") list = nlohmann::json::parse(e.payload);
      if (e.name != "games-changed") continue;
      for (const auto& changed : nlohmann::json::parse(e.payload)) {
        for (auto& g : list) {
          if (g["uid"] == changed["uid"]) g = changed;
        }
      }
    }
    return list;
  }
  std::vector<std::string> uids() {
    std::vector<std::string> out;
    for (const auto& g : games()) out.push_back(g["uid"]);
    return out;
  }

  test::Sandbox sandbox;
  test::FakeContentRepository repo;
  test::LogCapture logs;
  std::unique_ptr<test::AppHarness> harness;
};

TEST_F(Refresh, ListsTheIndexInOrderCachesItExactlyAndFlagsLaterArrivalsNew) {
  const std::string body = index({{"a", ""}, {"c", ""}, {"b", R"("authUrl":"https://x.example/api/launcher-auth")"}});
  repo.set_index(body);
  start();
  EXPECT_EQ(uids(), (std::vector<std::string>{"a", "c", "b"}));
  for (const auto& g : games()) EXPECT_FALSE(g["isNew"].get<bool>());
  EXPECT_EQ(test::read_file(sandbox.data_dir() / "vaziza-cache.json"), body);
  EXPECT_EQ(nlohmann::json::parse(test::read_file(sandbox.data_dir() / "vaziza-state.json")),
            nlohmann::json::parse(R"({"known":["a","b","c"],"unseen":[]})"));
  // The first game is selected at start.
  EXPECT_EQ(harness->app().try_state<RepoState>()->selected_game(), "a");

  repo.set_index(index({{"a", ""}, {"c", ""}, {"b", ""}, {"d", ""}}));
  auto answer = harness->call("refresh_games");
  ASSERT_TRUE(answer.ok) << answer.json;
  const auto listed = nlohmann::json::parse(answer.json);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_TRUE(listed[3]["isNew"].get<bool>());
  EXPECT_EQ(games(), listed);

  EXPECT_EQ(harness->call("acknowledge_new_game", R"({"gameUid":"d"})").json, "null");
  EXPECT_FALSE(games()[3]["isNew"].get<bool>());
  EXPECT_EQ(nlohmann::json::parse(test::read_file(sandbox.data_dir() / "vaziza-state.json"))["unseen"],
            nlohmann::json::array());
  ASSERT_TRUE(harness->call("refresh_games").ok);
  EXPECT_FALSE(games()[3]["isNew"].get<bool>());

  // The server gone: the cached copy stands in, with the warning.
  repo.server().route("GET", "/vaziza.json", test::Reply::dropped());
  answer = harness->call("refresh_games");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(nlohmann::json::parse(answer.json).size(), 4u);
  EXPECT_EQ(logs.messages_containing("Failed to fetch vaziza repository: ").size(), 1u);
  EXPECT_NE(logs.messages_containing("Falling back to cache if available.").size(), 0u);

  // A body that is no index is never cached.
  repo.server().route("GET", "/vaziza.json", test::Reply::json(200, "{\"games\":"));
  ASSERT_TRUE(harness->call("refresh_games").ok);
  EXPECT_EQ(nlohmann::json::parse(test::read_file(sandbox.data_dir() / "vaziza-cache.json"))["games"].size(), 4u);
}

TEST_F(Refresh, OfflineWithoutCacheFailsWithoutAnyRequest) {
  sandbox.env().set("KESTRO_LAUNCHER_OFFLINE_MODE", " Yes ");
  repo.set_index(index({{"a", ""}}));
  start();
  EXPECT_TRUE(harness->shell().wait_for_event("games-error", test::kInProcessWait.limit));
  for (const auto& e : harness->shell().emitted()) {
    if (e.name == "games-error") {
      EXPECT_EQ(e.payload, R"("Offline mode enabled but no cached vaziza data available")");
    }
  }
  const auto answer = harness->call("refresh_games");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"("Offline mode enabled but no cached vaziza data available")");
  // A page that listens only now still learns why it has no list.
  const auto listed = harness->call("get_games");
  EXPECT_FALSE(listed.ok);
  EXPECT_EQ(listed.json, R"("Offline mode enabled but no cached vaziza data available")");
  EXPECT_EQ(harness->call("get_pre_release_access").json, "false");
  EXPECT_EQ(repo.server().request_count(), 0u);
}

TEST_F(Refresh, AssetsAreFetchedOnceAndReadFromTheirFolderAfterwards) {
  const std::string bundle =
      test::make_tar({{"logo.png", "png"},
                      {"./data/background.jpg", "jpg"},
                      {"release.json", R"({"displayName":"A","style":{"primaryColor":"#123456"}})"}});
  const std::string hash = repo.add_file("a", bundle);
  repo.set_index(index({{"a", R"("assets":{"meta":{"main":")" + hash + R"("}})"}}));
  start();
  // The bundle follows the first list.
  ASSERT_TRUE(test::eventually([&] { return games()[0]["assetsReady"].get<bool>(); }));
  const auto game = games()[0];
  EXPECT_EQ(game["accentColor"], "#123456");
  const auto data = sandbox.data_dir() / "repositories" / "a" / "data";
  EXPECT_EQ(game["logo"], file_url(data / "logo.png"));
  EXPECT_EQ(game["icon"], file_url(data / "logo.png"));  // no icon.png: the logo stands in
  EXPECT_EQ(test::read_file(data / "background.jpg"), "jpg");
  EXPECT_EQ(nlohmann::json::parse(test::read_file(data / "data.json"))["hash"], hash);

  ASSERT_TRUE(harness->call("refresh_games").ok);
  EXPECT_EQ(logs.messages_containing("Assets up to date for a").size(), 1u);
  EXPECT_EQ(count_path(repo.server(), "/a/hashes/"), 1u);

  // A new hash whose download fails: the folder on disk still serves.
  repo.set_index(index({{"a", R"("assets":{"meta":{"main":"ffff"}})"}}));
  const auto answer = harness->call("refresh_games");
  ASSERT_TRUE(answer.ok);
  EXPECT_TRUE(nlohmann::json::parse(answer.json)[0]["assetsReady"].get<bool>());
  EXPECT_EQ(logs.messages_containing("Falling back to local cache if available.").size(), 1u);
}

// A first start lists every game at once, before any assets bundle; the bundles follow a few at
// a time, and each game's pictures and colours reach the UI as its bundle lands, one held bundle
// holding back none of the others.
TEST_F(Refresh, TheFirstListComesBeforeTheBundlesThatFollowAFewAtATime) {
  constexpr int kGames = 24;
  std::vector<std::pair<std::string, std::string>> entries;
  std::string held_path;
  repo.set_object_delay(std::chrono::milliseconds(20));
  for (int i = 0; i < kGames; ++i) {
    const std::string uid = "g" + std::to_string(i);
    const std::string colour = fmt::format("#{:06}", i);
    const std::string hash = repo.add_file(
        uid, test::make_tar({{"logo.png", "png"},
                             {"release.json", R"({"displayName":"G","style":{"primaryColor":")" + colour + "\"}}"}}));
    if (i == 0) held_path = test::FakeContentRepository::object_path(uid, hash);
    entries.push_back({uid, R"("assets":{"meta":{"main":")" + hash + R"("}})"});
  }
  repo.set_index(index(entries));
  auto held = std::make_unique<test::HeldRoute>(repo.server(), "GET", held_path, test::Reply::with_status(500));
  start();
  const auto loaded = harness->shell().emitted();
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(loaded.front().name, "games-loaded");
  const auto first = nlohmann::json::parse(loaded.front().payload);
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kGames));
  for (const auto& g : first) {
    EXPECT_FALSE(g["assetsReady"].get<bool>()) << g["uid"];
    EXPECT_FALSE(g.contains("logo")) << g["uid"];
  }
  // Every bundle but the held one lands and is sent.
  const auto ready_on_the_page = [&] {
    std::size_t ready = 0;
    for (const auto& g : page_list()) ready += g["assetsReady"].get<bool>() ? 1 : 0;
    return ready;
  };
  ASSERT_TRUE(test::eventually([&] { return ready_on_the_page() == static_cast<std::size_t>(kGames - 1); }));
  // Eight bundles at most, and the pre-release check that may run beside them.
  const auto under_way = repo.server().peak_concurrency();
  EXPECT_GE(under_way, 2u);
  EXPECT_LE(under_way, 9u);
  // The held bundle's download fails: its game stays without pictures and says why once.
  held->release();
  ASSERT_TRUE(logs.wait_for("Failed to fetch assets for g0", 1));
  const auto listed = games();
  EXPECT_FALSE(listed[0]["assetsReady"].get<bool>());
  EXPECT_EQ(listed[5]["accentColor"], "#000005");
  EXPECT_EQ(listed[5]["logo"], file_url(sandbox.data_dir() / "repositories" / "g5" / "data" / "logo.png"));
  EXPECT_EQ(listed[23]["releaseInfo"]["style"]["primaryColor"], "#000023");
}

// However long the bundles take to land, the page receives the whole list twice (at first, and
// once every bundle landed) and each record that a bundle changed once between the two.
TEST_F(Refresh, BundlesLandingSendEachChangedRecordOnceAndTheWholeListOnceAtTheEnd) {
  constexpr int kGames = 40;
  std::vector<std::pair<std::string, std::string>> entries;
  // Five rounds of eight bundles: the landing spans several of the sender's intervals.
  repo.set_object_delay(std::chrono::milliseconds(150));
  for (int i = 0; i < kGames; ++i) {
    const std::string uid = "g" + std::to_string(i);
    const std::string hash = repo.add_file(uid, test::make_tar({{"logo.png", "png"}}));
    entries.push_back({uid, R"("assets":{"meta":{"main":")" + hash + R"("}})"});
  }
  repo.set_index(index(entries));
  start();
  const auto every_bundle_in = [&] {
    for (const auto& e : harness->shell().emitted()) {
      if (e.name != "games-updated") continue;
      bool ready = true;
      for (const auto& g : nlohmann::json::parse(e.payload)) ready = ready && g["assetsReady"].get<bool>();
      if (ready) return true;
    }
    return false;
  };
  ASSERT_TRUE(test::eventually(every_bundle_in, test::kProcessWait));
  std::vector<std::string> lists;
  std::map<std::string, int> sent;
  for (const auto& e : harness->shell().emitted()) {
    if (e.name == "games-loaded" || e.name == "games-updated") lists.push_back(e.name);
    if (e.name != "games-changed") continue;
    for (const auto& g : nlohmann::json::parse(e.payload)) {
      ++sent[g["uid"].get<std::string>()];
      EXPECT_TRUE(g["assetsReady"].get<bool>()) << g["uid"];
    }
  }
  EXPECT_EQ(lists, (std::vector<std::string>{"games-loaded", "games-updated"}));
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(kGames));
  for (const auto& [uid, times] : sent) EXPECT_EQ(times, 1) << uid;
  EXPECT_EQ(page_list(), games());
}

TEST_F(Refresh, PreReleaseGamesNeedAccessAskedOncePerRunUnlessTheServerFailed) {
  repo.set_index(index({{"a", ""}, {"p", R"("preRelease":true)"}}));
  repo.set_pre_release(test::Reply::with_status(403));
  start();
  ASSERT_TRUE(logs.wait_for("Pre-release access denied or unavailable", 1));
  EXPECT_EQ(uids(), std::vector<std::string>{"a"});
  ASSERT_TRUE(harness->call("refresh_games").ok);
  EXPECT_EQ(harness->call("get_pre_release_access").json, "false");
  EXPECT_EQ(count_path(repo.server(), "/api/auth/pre-release"), 1u);
  EXPECT_EQ(logs.messages_containing("Skipping pre-release game p (access denied)").size(), 2u);
  // "p" still counts as known: granting access later does not make it new.
  EXPECT_EQ(nlohmann::json::parse(test::read_file(sandbox.data_dir() / "vaziza-state.json"))["known"],
            nlohmann::json::parse(R"(["a","p"])"));
}

TEST_F(Refresh, APreReleaseServerInTroubleIsAskedAgainAndAGrantBringsTheGamesIn) {
  repo.set_index(index({{"a", ""}, {"p", R"("preRelease":true)"}}));
  repo.server().route_sequence("GET", "/api/auth/pre-release",
                               {test::Reply::with_status(503), test::Reply::with_status(204)});
  start();
  ASSERT_TRUE(logs.wait_for("Pre-release access denied or unavailable", 1));
  EXPECT_EQ(uids(), std::vector<std::string>{"a"});
  EXPECT_EQ(harness->call("get_pre_release_access").json, "true");
  ASSERT_TRUE(harness->shell().wait_for_event("games-updated", test::kInProcessWait.limit));
  EXPECT_EQ(uids(), (std::vector<std::string>{"a", "p"}));
  EXPECT_EQ(count_path(repo.server(), "/api/auth/pre-release"), 2u);
}

// The pre-release check runs beside the first load: a server that does not answer holds back
// neither the list nor its event, and its later grant sends the list with the pre-release game.
TEST_F(Refresh, APreReleaseServerThatHangsHoldsBackNothing) {
  repo.set_index(index({{"a", ""}, {"p", R"("preRelease":true)"}}));
  test::HeldRoute held(repo.server(), "GET", "/api/auth/pre-release", test::Reply::with_status(204));
  start();
  EXPECT_TRUE(harness->shell().wait_for_event("games-loaded", std::chrono::seconds(0)));
  EXPECT_EQ(uids(), std::vector<std::string>{"a"});
  EXPECT_FALSE(harness->shell().wait_for_event("games-updated", std::chrono::milliseconds(0)));
  held.release();
  ASSERT_TRUE(harness->shell().wait_for_event("games-updated", test::kInProcessWait.limit));
  EXPECT_EQ(uids(), (std::vector<std::string>{"a", "p"}));
}

// Until a list is stored, get_games answers the last load's error; a refresh that succeeds ends it.
TEST_F(Refresh, AFailedFirstLoadIsAnsweredUntilAListIsStored) {
  repo.set_index(index({{"a", ""}}));
  repo.server().route("GET", "/vaziza.json", test::Reply::dropped());
  start();
  ASSERT_TRUE(harness->shell().wait_for_event("games-error", std::chrono::seconds(0)));
  auto listed = harness->call("get_games");
  EXPECT_FALSE(listed.ok);
  for (const auto& e : harness->shell().emitted()) {
    if (e.name == "games-error") {
      EXPECT_EQ(listed.json, e.payload);
    }
  }

  repo.set_index(index({{"a", ""}}));
  ASSERT_TRUE(harness->call("refresh_games").ok);
  EXPECT_EQ(uids(), std::vector<std::string>{"a"});
  // A later failure keeps the list.
  repo.server().route("GET", "/vaziza.json", test::Reply::dropped());
  std::filesystem::remove(sandbox.data_dir() / "vaziza-cache.json");
  EXPECT_FALSE(harness->call("refresh_games").ok);
  EXPECT_EQ(uids(), std::vector<std::string>{"a"});
}

// A refresh asked while another runs waits for it: the index is never asked twice at once, and
// each caller gets the whole list.
TEST_F(Refresh, RefreshesOfOneStateNeverRunAtOnce) {
  repo.set_index(index({{"a", ""}}));
  start();
  repo.server().clear_requests();
  std::future<shell::Answer> first;
  std::future<shell::Answer> second;
  {
    test::HeldRoute held(repo.server(), "GET", "/vaziza.json", test::Reply::json(200, index({{"a", ""}, {"b", ""}})));
    first = harness->send("refresh_games");
    ASSERT_TRUE(repo.server().wait_for_requests(1));
    second = harness->send("refresh_games");
    // The second does not ask while the first runs: a look for what must not come, so a short
    // one cannot fail on a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count_path(repo.server(), "/vaziza.json"), 1u);
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  for (auto* answer : {&first, &second}) {
    ASSERT_EQ(answer->wait_for(test::kInProcessWait.limit), std::future_status::ready);
    const auto a = answer->get();
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(nlohmann::json::parse(a.json).size(), 2u);
  }
  EXPECT_EQ(count_path(repo.server(), "/vaziza.json"), 2u);
  EXPECT_EQ(uids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Refresh, TheBackgroundRefreshSendsEachListAndEndsWithTheLauncher) {
  sandbox.env().set("KESTRO_LAUNCHER_GAMES_REFRESH_INTERVAL_MS", "200");
  repo.set_index(index({{"a", ""}, {"b", ""}}));
  start();
  repo.set_index(index({{"a", ""}, {"b", ""}, {"c", ""}}));
  const auto updated_with_c = [&]() -> std::optional<nlohmann::json> {
    for (const auto& e : harness->shell().emitted()) {
      if (e.name != "games-updated") continue;
      auto list = nlohmann::json::parse(e.payload);
      if (list.size() == 3) return list;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(test::eventually([&] { return updated_with_c().has_value(); }));
  EXPECT_EQ(*updated_with_c(), games());

  harness.reset();
  const auto at_shutdown = repo.server().request_count();
  // No refresh after the end: a look for what must not come (five intervals).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(repo.server().request_count(), at_shutdown);
}

// An installed game found behind a release is told to the page once per release: not again at
// the next refreshes, again when a newer release comes.
TEST_F(Refresh, AGameBehindANewReleaseIsAnnouncedOncePerRelease) {
  sandbox.env().set("KESTRO_LAUNCHER_GAMES_REFRESH_INTERVAL_MS", "100");
  const auto folder = sandbox.root() / "games" / "b";
  std::filesystem::create_directories(folder);
  test::write_file(folder / ".hashes.json", "{}");
  test::write_file(folder / ".version.json", R"({"version":"0.9","installedAt":1,"platform":"windows"})");
  std::filesystem::create_directories(sandbox.data_dir() / "repositories" / "b");
  test::write_file(sandbox.data_dir() / "repositories" / "b" / "settings.json",
                   nlohmann::json{{"installPath", folder.string()}}.dump());
  repo.set_index(index({{"a", ""}, {"b", ""}}));
  start();
  const auto notices = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& e : harness->shell().emitted()) {
      if (e.name == "game-update-available") out.push_back(nlohmann::json::parse(e.payload));
    }
    return out;
  };
  const auto refreshes = [&] {
    std::size_t n = 0;
    for (const auto& e : harness->shell().emitted()) n += e.name == "games-updated" ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(test::eventually([&] { return notices().size() == 1; }));
  const nlohmann::json first = notices()[0];
  EXPECT_EQ(first["gameUid"], "b");
  EXPECT_EQ(first["gameName"], "b");
  EXPECT_EQ(first["installedVersion"], "0.9");
  EXPECT_EQ(first["latestVersion"], "1.0");
  EXPECT_TRUE(first["updateSizeDisplay"].is_string());
  // The size in bytes comes beside its English text (the page writes it in its own language), and
  // neither when the releases could not be compared.
  EXPECT_EQ(first.contains("updateSize"), !first["updateSizeDisplay"].get<std::string>().empty()) << first.dump();
  EXPECT_EQ(json::to_compact(GameUpdateAvailable{"b", "b", "0.9", "1.0", "2.00 KB", 2048}),
            R"({"gameUid":"b","gameName":"b","installedVersion":"0.9","latestVersion":"1.0",)"
            R"("updateSizeDisplay":"2.00 KB","updateSize":2048})");
  const std::size_t seen = refreshes();
  ASSERT_TRUE(test::eventually([&] { return refreshes() >= seen + 2; }));
  EXPECT_EQ(notices().size(), 1u);

  repo.set_index(R"({"version":1,"name":"main","games":{"a":{"name":"a","platforms":{"windows":{"main":"1.0"}}},)"
                 R"("b":{"name":"b","platforms":{"windows":{"main":"1.1"}}}}})");
  ASSERT_TRUE(test::eventually([&] { return notices().size() == 2; }));
  EXPECT_EQ(notices()[1]["latestVersion"], "1.1");
}

// The start-up task in its order: the list loaded, the backend base taken from the first sign-in
// URL, the stored session restored, and only then the list sent to the UI.
TEST_F(Refresh, StartUpRestoresTheStoredSessionBeforeTheListIsSent) {
  test::FakeBackend backend;
  sandbox.env().unset("KESTRO_API_URL");
  repo.set_index(index({{"a", ""}, {"b", R"("authUrl":")" + backend.auth_url() + "\""}}));
  const auto session_file = sandbox.config_dir() / "auth_session.json";
  const std::string verified_json =
      nlohmann::json{{"web_account_id", "web-account-1"}, {"email", "player@kestro.example"}, {"status", 1}}.dump();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> lines;  // the restore's own lines, after the base URLs
    bool renewed;                    // the file then holds the backend's new launcher JWT
    bool kept;                       // else: the file holds the stored one, or (false) is gone
  };
  const std::vector<Case> cases = {
      {"verifies",
       [&] { backend.set_launcher_jwt("stored-jwt"); },
       {"Verified stored auth session", "Auth session restored"},
       false,
       true},
      {"renews",
       [&] {
         backend.set_launcher_jwt("stored-jwt");
         backend.server().route_sequence("POST", "/api/v1/launcher/verify",
                                         {test::Reply::with_status(401), test::Reply::json(200, verified_json)});
       },
       {"Renewed stored auth session", "Auth session restored"},
       true,
       true},
      {"renewal fails",
       [&] {
         backend.set_launcher_jwt("another-jwt");
         backend.server().route("POST", "/api/v1/launcher/verify", test::Reply::with_status(401));
       },
       {"Stored JWT expired and renewal failed, clearing"},
       false,
       false},
  };
  const std::string base = backend.api_base();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    test::write_file(session_file, R"({"launcher_jwt":"stored-jwt"})");
    const std::size_t first_line = logs.lines().size();
    start();
    std::vector<std::string> expected = {"Fetched 2 games", "Configured API URL for game b: " + base,
                                         "Configured default API base URL: " + base};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    std::vector<std::string> seen;
    const auto lines = logs.lines();
    for (std::size_t i = first_line; i < lines.size(); ++i) {
      const auto& line = lines[i];
      for (const auto& want : expected) {
        if (line.message == want) seen.push_back(line.message);
      }
    }
    EXPECT_EQ(seen, expected);
    // Sent after the restore ended (the events are recorded after the lines above were logged).
    const auto events = harness->shell().emitted();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(nlohmann::json::parse(events.back().payload).size(), 2u);
    EXPECT_EQ(harness->app().try_state<RepoState>()->selected_game(), "a");
    if (c.kept) {
      EXPECT_EQ(nlohmann::json::parse(test::read_file(session_file))["launcher_jwt"],
                c.renewed ? backend.launcher_jwt() : "stored-jwt");
      if (c.renewed) {
        EXPECT_NE(backend.launcher_jwt(), "stored-jwt");
      }
    } else {
      EXPECT_FALSE(std::filesystem::exists(session_file));
    }
    const auto status = nlohmann::json::parse(harness->call("get_auth_status").json);
    EXPECT_EQ(status["isAuthenticated"], c.kept) << status;
    harness.reset();
  }
}

// The refresh itself on a runtime of its own, so that only its log lines are seen.
class RefreshOrder : public Refresh {
 protected:
  RefreshOrder() {
    test::write_file(sandbox.config_dir() / "settings.json",
                     R"({"installPath":")" + (sandbox.root() / "games").string() + R"("})");
  }
  static std::string bundle(const std::string& colour) {
    return test::make_tar(
        {{"logo.png", "png"}, {"release.json", R"({"displayName":"G","style":{"primaryColor":")" + colour + "\"}}"}});
  }
  static std::string assets(const std::string& hash) { return R"("assets":{"meta":{"main":")" + hash + R"("}})"; }
  Expected<std::vector<Game>, RepositoryError> refresh() { return rt.block_on(refresh_repository(rt, state)); }
  // What the repository and assets services said, in order, from line `from` of the log on.
  std::vector<std::string> said(std::size_t from) const {
    std::vector<std::string> out;
    const auto all = logs.lines();
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto& l = all[i];
      if (l.level >= log::Level::Info &&
          (l.target.ends_with("services::repository") || l.target.ends_with("services::assets")))
        out.push_back(l.message);
    }
    return out;
  }
  static std::vector<std::string> uid_list(const std::vector<Game>& games) {
    std::vector<std::string> out;
    for (const auto& g : games) out.push_back(g.uid);
    return out;
  }

  Runtime rt{Runtime::Options{2, 4}};
  RepoState state;
};

// Games whose files are as the last refresh left them and games that need a download or a wait
// alternate: each is assembled in its place, and its log lines come in the index's order.
TEST_F(RefreshOrder, AMixedIndexKeepsItsOrderInTheListAndInTheLog) {
  const std::string a = repo.add_file("a", bundle("#00000a"));
  const std::string d1 = repo.add_file("d", bundle("#0000d1"));
  const std::string d2 = repo.add_file("d", bundle("#0000d2"));
  const std::string e = repo.add_file("e", bundle("#00000e"));
  repo.set_pre_release(test::Reply::with_status(403));
  test::write_file(sandbox.data_dir() / "repositories" / "c" / "data" / "release.json",
                   R"({"displayName":"C","style":{"primaryColor":"#00000c"}})");
  test::write_file(sandbox.root() / "games" / "e" / ".hashes.json", "{}");
  test::write_file(sandbox.root() / "games" / "e" / ".version.json",
                   R"({"version":"0.9","installedAt":7,"platform":"windows"})");
  test::write_file(sandbox.data_dir() / "repositories" / "f" / "settings.json", "{broken");
  const auto with = [&](const std::string& d) {
    return index({{"a", assets(a)},
                  {"b", R"("preRelease":true)"},
                  {"c", ""},
                  {"d", assets(d)},
                  {"e", assets(e)},
                  {"f", ""},
                  {"g", assets("0123456789")}});
  };
  repo.set_index(with(d1));
  ASSERT_TRUE(refresh());
  // The unreadable settings of f were told and kept aside by the first refresh.
  EXPECT_EQ(logs.messages_containing("Failed to load settings for f: JSON error: ").size(), 1u);
  EXPECT_EQ(logs.messages_containing("Kept the unreadable settings file of f aside as ").size(), 1u);

  repo.set_index(with(d2));
  const std::size_t before = logs.lines().size();
  std::optional<Expected<std::vector<Game>, RepositoryError>> listed;
  {
    // A game whose lock is taken elsewhere is waited for in its place.
    auto held = acquire_asset_lock("c")->try_lock();
    ASSERT_TRUE(held.owns_lock());
    auto running = std::async(std::launch::async, [&] { return refresh(); });
    ASSERT_TRUE(logs.wait_for("Assets up to date for a", 1));
    // Held back while the lock is taken: a short look, as an answer that must not come cannot
    // be late.
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    held.release();
    listed = running.get();
  }
  ASSERT_TRUE(*listed);
  const std::vector<Game>& games = **listed;
  EXPECT_EQ(uid_list(games), (std::vector<std::string>{"a", "c", "d", "e", "f", "g"}));
  EXPECT_EQ(games[1].accent_color, "#00000c");
  EXPECT_FALSE(games[1].assets_ready);
  EXPECT_EQ(games[2].accent_color, "#0000d2");
  EXPECT_EQ(games[3].status, GameStatus::UpdateAvailable);
  EXPECT_EQ(games[3].last_updated, 7u);
  EXPECT_EQ(games[4].settings.language, "fr");
  EXPECT_FALSE(games[5].assets_ready);

  const std::vector<std::string> expected = {
      "Fetching games from vaziza repository",
      "Skipping pre-release game b (access denied)",
      "Downloading assets for d",
      "Assets downloaded and extracted for d",
      "Downloading assets for g",
      "Failed to fetch assets for g: HTTP error: ",
      "Failed to fetch assets for g: HTTP error: ",
      "Games with assets up to date: 2",
      "Games with updates available: 1",
      "Fetched 6 games",
  };
  const std::vector<std::string> lines = said(before);
  ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(expected[i])) << lines[i];
  EXPECT_TRUE(lines[5].ends_with("Falling back to local cache if available.")) << lines[5];
  // Each game's current copy and each update are told at DEBUG, once per refresh; the INFO lines
  // sum them up.
  std::vector<std::string> current;
  const auto all = logs.lines();
  for (std::size_t i = before; i < all.size(); ++i) {
    if (all[i].message.starts_with("Assets up to date for ") || all[i].message.starts_with("Update available for ")) {
      EXPECT_EQ(all[i].level, log::Level::Debug);
      current.push_back(all[i].message);
    }
  }
  EXPECT_EQ(current, (std::vector<std::string>{"Assets up to date for a", "Assets up to date for e",
                                               "Update available for e: 0.9 -> 1.0"}));
}

// A setting changed while a refresh runs is kept when the refresh's list is stored: the refresh
// read the settings file before the change.
TEST_F(RefreshOrder, ASettingChangedDuringARefreshOutlivesIt) {
  const std::string a = repo.add_file("a", bundle("#00000a"));
  test::write_file(sandbox.data_dir() / "repositories" / "c" / "data" / "release.json",
                   R"({"displayName":"C","style":{"primaryColor":"#00000c"}})");
  repo.set_index(index({{"a", assets(a)}, {"c", ""}}));
  auto first = refresh();
  ASSERT_TRUE(first);
  state.store_refreshed_games(std::move(*first), state.settings_generation());
  ASSERT_EQ(state.find("a")->settings.language, "fr");

  std::optional<Expected<std::vector<Game>, RepositoryError>> second;
  const std::uint64_t generation = state.settings_generation();
  {
    // The refresh has read the settings of "a" and waits at "c" when the player changes them.
    const auto lock_c = acquire_asset_lock("c");
    auto held = lock_c->try_lock();
    ASSERT_TRUE(held.owns_lock());
    auto running = std::async(std::launch::async, [&] { return refresh(); });
    ASSERT_TRUE(test::eventually([&] { return lock_c->has_waiters(); }));
    Runtime other{Runtime::Options{1, 2}};
    ASSERT_TRUE(other.block_on(update_game_language(other, state, "a", "en")));
    held.release();
    second = running.get();
  }
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->front().settings.language, "fr");  // what it read
  const std::string sent = state.store_refreshed_games(std::move(**second), generation);
  EXPECT_EQ(nlohmann::json::parse(sent)[0]["settings"]["language"], "en");
  EXPECT_EQ(state.find("a")->settings.language, "en");

  // Another change writes the kept language back, not the one the refresh had read.
  Runtime other{Runtime::Options{1, 2}};
  ASSERT_TRUE(other.block_on(update_game_auto_connect_type(other, state, "a", 2)));
  const auto file = nlohmann::json::parse(test::read_file(sandbox.data_dir() / "repositories" / "a" / "settings.json"));
  EXPECT_EQ(file["language"], "en");
  EXPECT_EQ(file["autoConnectType"], 2);
}

// A game whose settings file was damaged keeps its install, wherever among the install locations
// it is, and the next setting command writes it with the install path; the damaged file is kept.
TEST_F(RefreshOrder, ADamagedSettingsFileLosesNeitherTheInstallNorWhatItHeld) {
  const auto second = sandbox.root() / "second";
  test::write_file(
      sandbox.config_dir() / "settings.json",
      nlohmann::json{{"installPath", (sandbox.root() / "games").string()},
                     {"installLocations",
                      {{{"id", "a"}, {"name", "A"}, {"path", (sandbox.root() / "games").string()}, {"isDefault", true}},
                       {{"id", "b"}, {"name", "B"}, {"path", second.string()}, {"isDefault", false}}}}}
          .dump());
  test::write_file(second / "e" / ".hashes.json", "{}");
  test::write_file(second / "e" / ".version.json", R"({"version":"1.0","installedAt":7,"platform":"windows"})");
  const auto file = sandbox.data_dir() / "repositories" / "e" / "settings.json";
  const std::string damaged = R"({"installPath":")" + (second / "e").string() + R"(","language":"d)";
  test::write_file(file, damaged);
  repo.set_index(index({{"e", ""}}));
  auto listed = refresh();
  ASSERT_TRUE(listed);
  state.store_refreshed_games(std::move(*listed), state.settings_generation());
  EXPECT_EQ(state.find("e")->status, GameStatus::Installed);
  EXPECT_EQ(state.find("e")->settings.install_path, (second / "e").string());

  ASSERT_TRUE(rt.block_on(update_game_language(rt, state, "e", "en")));
  const auto stored = nlohmann::json::parse(test::read_file(file));
  EXPECT_EQ(stored["installPath"], (second / "e").string());
  EXPECT_EQ(stored["language"], "en");
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().starts_with("settings.json.unreadable-"))
      kept.push_back(test::read_file(e.path()));
  }
  EXPECT_EQ(kept, std::vector<std::string>{damaged});
}

// Games whose files did not change since the last refresh are given back as it assembled them,
// with the same log lines; any change to one of their files is read afresh.
// A list made at once names the bundles it did not wait for, each game showing what its folder
// holds meanwhile (an earlier bundle, or nothing); fetched afterwards, they fill the stored list in.
TEST_F(RefreshOrder, AListMadeAtOnceLeavesItsBundlesForAfterwards) {
  const std::string a1 = repo.add_file("a", bundle("#00000a"));
  const std::string b = repo.add_file("b", bundle("#00000b"));
  repo.set_index(index({{"a", assets(a1)}, {"b", assets(b)}}));
  ASSERT_TRUE(refresh());
  const std::string a2 = repo.add_file("a", bundle("#0000a2"));
  const std::string c = repo.add_file("c", bundle("#00000c"));
  repo.set_index(index({{"a", assets(a2)}, {"b", assets(b)}, {"c", assets(c)}}));
  repo.server().clear_requests();
  auto listed = rt.block_on(refresh_repository_listing_first(rt, state));
  ASSERT_TRUE(listed);
  EXPECT_EQ(count_path(repo.server(), "/a/hashes/") + count_path(repo.server(), "/c/hashes/"), 0u);
  std::vector<std::pair<std::string, std::string>> pending;
  for (const auto& p : listed->pending) pending.emplace_back(p.uid, p.hash);
  EXPECT_EQ(pending, (std::vector<std::pair<std::string, std::string>>{{"a", a2}, {"c", c}}));
  ASSERT_EQ(uid_list(listed->games), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(listed->games[0].assets_ready);
  EXPECT_EQ(listed->games[0].accent_color, "#00000a");
  EXPECT_EQ(listed->games[1].accent_color, "#00000b");
  EXPECT_FALSE(listed->games[2].assets_ready);
  EXPECT_FALSE(listed->games[2].logo);

  state.store_refreshed_games(std::move(listed->games), state.settings_generation());
  std::atomic<int> landed{0};
  std::function<void(const std::string&)> count = [&landed](const std::string&) { ++landed; };
  rt.block_on(fetch_pending_bundles(rt, state, std::move(listed->pending), std::move(count)));
  EXPECT_EQ(landed.load(), 2);
  const auto games = state.games();
  EXPECT_EQ(games[0].accent_color, "#0000a2");
  EXPECT_TRUE(games[2].assets_ready);
  EXPECT_EQ(games[2].accent_color, "#00000c");
  EXPECT_EQ(games[2].logo, file_url(sandbox.data_dir() / "repositories" / "c" / "data" / "logo.png"));
}

TEST_F(RefreshOrder, UnchangedGamesAreKeptAndEachChangedFileIsReadAfresh) {
  // Every file counts as settled: the memo's clock runs an hour ahead.
  state.refresh_memo().set_clock([] { return std::chrono::system_clock::now() + std::chrono::hours(1); });
  const std::string a = repo.add_file("a", bundle("#00000a"));
  const std::string e = repo.add_file("e", bundle("#00000e"));
  const auto data = [&](const std::string& uid) { return sandbox.data_dir() / "repositories" / uid / "data"; };
  test::write_file(data("c") / "release.json", R"({"displayName":"C","style":{"primaryColor":"#00000c"}})");
  const auto installed = sandbox.root() / "games" / "e";
  test::write_file(installed / ".hashes.json", "{}");
  test::write_file(installed / ".version.json", R"({"version":"0.9","installedAt":7,"platform":"windows"})");
  repo.set_index(index({{"a", assets(a)}, {"c", ""}, {"e", assets(e)}}));
  // The first refresh downloads and records e's folder, so only the second one is kept.
  ASSERT_TRUE(refresh());
  std::size_t from = logs.lines().size();
  const auto kept = refresh();
  ASSERT_TRUE(kept);
  const auto kept_lines = said(from);
  EXPECT_EQ(state.refresh_memo().size(), 3u);
  from = logs.lines().size();
  const auto again = refresh();
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == *kept);
  EXPECT_EQ(said(from), kept_lines);

  struct Case {
    std::string name;
    std::function<void()> change;
    std::function<bool(const std::vector<Game>&)> seen;
  };
  const std::vector<Case> cases{
      {"release information rewritten",
       [&] {
         test::write_file(data("a") / "release.json", R"({"displayName":"A","style":{"primaryColor":"#ffffff"}})");
       },
       [](const auto& g) { return g[0].accent_color == "#ffffff"; }},
      {"icon added", [&] { test::write_file(data("a") / "icon.png", "icon"); },
       [](const auto& g) { return g[0].icon && g[0].icon->ends_with("icon.png"); }},
      {"settings written",
       [&] { test::write_file(sandbox.data_dir() / "repositories" / "c" / "settings.json", R"({"language":"de"})"); },
       [](const auto& g) { return g[1].settings.language == "de"; }},
      {"version file rewritten",
       [&] {
         test::write_file(installed / ".version.json", R"({"version":"1.0","installedAt":8,"platform":"windows"})");
       },
       [](const auto& g) { return g[2].status == GameStatus::Installed && g[2].last_updated == 8u; }},
      {"bundle record of another hash",
       [&] { test::write_file(data("e") / "data.json", R"({"hash":"x","lastUpdate":1})"); },
       [&](const auto&) { return count_path(repo.server(), "/e/hashes/") == 2u; }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(refresh()) << c.name;
    ASSERT_EQ(state.refresh_memo().size(), 3u) << c.name;
    c.change();
    const auto listed = refresh();
    ASSERT_TRUE(listed) << c.name;
    EXPECT_TRUE(c.seen(*listed)) << c.name;
  }
  // A game whose refresh warned is read afresh every time, warning again.
  std::filesystem::remove_all(installed);
  ASSERT_TRUE(refresh());
  ASSERT_TRUE(refresh());
  EXPECT_EQ(logs.messages_containing("Install path not found for e").size(), 2u);
  EXPECT_EQ(state.refresh_memo().size(), 2u);
}

// A refresh that would write the index cache or the new-game state just as they are leaves the
// file alone (a rewrite puts a new file in its place); any other content is replaced.
TEST_F(RefreshOrder, TheCacheAndStateFilesAreRewrittenOnlyWhenTheirBytesChange) {
  const auto cache = sandbox.data_dir() / "vaziza-cache.json";
  const auto state_file = sandbox.data_dir() / "vaziza-state.json";
  const auto inode = [](const std::filesystem::path& p) { return look_at(p).inode; };
  const std::string body = index({{"a", ""}});
  repo.set_index(body);
  ASSERT_TRUE(refresh());
  const auto cache_inode = inode(cache);
  const auto state_inode = inode(state_file);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(inode(cache), cache_inode);
  EXPECT_EQ(inode(state_file), state_inode);

  // Other bytes of the same length, a longer file, a shorter one.
  for (const std::string& held : {std::string(body.size(), ' '), body + " ", body.substr(1)}) {
    test::write_file(cache, held);
    ASSERT_TRUE(refresh());
    EXPECT_EQ(test::read_file(cache), body);
  }
  const std::string next = index({{"a", ""}, {"b", ""}});
  repo.set_index(next);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(test::read_file(cache), next);
  EXPECT_NE(inode(state_file), state_inode);
  EXPECT_EQ(nlohmann::json::parse(test::read_file(state_file)),
            nlohmann::json::parse(R"({"known":["a","b"],"unseen":["b"]})"));
}

TEST(AssetsArchive, HostileEntriesAreRefusedAndNothingLandsOutsideTheGameFolder) {
  test::Sandbox sandbox;
  const auto target = sandbox.root() / "data" / "repositories" / "g";
  std::filesystem::create_directories(target);
  std::filesystem::create_directories(sandbox.root() / "outside");
  // A link planted in the folder beforehand must not carry a write out.
  std::filesystem::create_directories(target / "data");
  std::filesystem::create_directory_symlink(sandbox.root() / "outside", target / "data" / "planted");
  struct Case {
    std::vector<TarEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"../x", "evil"}}, "Invalid archive entry path: ../x"},
      {{{"..\\..\\x", "evil"}}, "Invalid archive entry path: ..\\..\\x"},
      {{{"/abs", "evil"}}, "Invalid archive entry path: /abs"},
      {{{"C:/x", "evil"}}, "Invalid archive entry path: C:/x"},
      {{{"ok.png", "fine"}, {"link", "/etc/passwd", TarEntry::Kind::Symlink}}, "Invalid archive entry path: link"},
      {{{"hard", "ok.png", TarEntry::Kind::Hardlink}}, "Invalid archive entry path: hard"},
      {{{"planted/x", "evil"}}, "IO error: "},
      {{{"big", std::string(101, 'x')}}, "Archive entry too large: 101 bytes"},
      {{{"one", std::string(60, 'x')}, {"two", std::string(60, 'x')}}, "Archive exceeds max size: 120 bytes"},
  };
  // Everything in the sandbox but the game's data folder, where entries may land.
  const auto outside_data = [&] {
    std::set<std::string> out;
    for (const auto& name : listing(sandbox.root())) {
      if (!name.starts_with("data/repositories/g/data/")) out.insert(name);
    }
    return out;
  };
  const auto before = outside_data();
  for (const Case& c : cases) {
    auto r = extract_assets_archive(target, test::make_tar(c.entries), ArchiveLimits{100, 100});
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
  }
  EXPECT_EQ(outside_data(), before);
  // Entries before the refused one stay; an entry of exactly the limit is allowed.
  EXPECT_EQ(test::read_file(target / "data" / "ok.png"), "fine");
  EXPECT_TRUE(
      extract_assets_archive(target, test::make_tar({{"exact", std::string(100, 'x')}}), ArchiveLimits{100, 100}));
}

TEST(InstallFolderName, ReservedCharactersAndWhiteSpaceCollapse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  One: \t Two / Three  ", "One Two Three"},
      {"...", "game"},
      {"  ", "game"},
      {"a|b", "a b"},
      {"a  b", "a b"},
      {"Dots...", "Dots..."},
      {"\xc2\xa0x\xe3\x80\x80y", "x y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(install_folder_name(in), out) << in;
}

class InstallDetection : public ::testing::Test {
 protected:
  InstallState detect(const std::string& uid, LoadedGameSettings& settings, const std::string& latest) {
    return harness.app().runtime().block_on(
        detect_installation(harness.app().runtime(), uid, "My Game", settings, sandbox.root() / "games", latest));
  }
  void install(const std::string& version_json) {
    std::filesystem::create_directories(sandbox.root() / "games" / "My Game");
    test::write_file(sandbox.root() / "games" / "My Game" / ".hashes.json", "{}");
    if (!version_json.empty()) test::write_file(sandbox.root() / "games" / "My Game" / ".version.json", version_json);
  }
  test::Sandbox sandbox;
  test::LogCapture logs;
  test::AppHarness harness{dispatch::CommandTable{}};
};

TEST_F(InstallDetection, StatusComesFromTheVersionFileAndTheDerivedFolderIsRecorded) {
  LoadedGameSettings s;
  EXPECT_EQ(detect("g", s, "1.0").status, GameStatus::NotInstalled);
  EXPECT_TRUE(logs.messages_containing("Install path").empty());  // a derived folder that is missing is silent

  install(R"({"version":"1.0","installedAt":42,"platform":"windows"})");
  auto st = detect("g", s, "1.0");
  EXPECT_EQ(st.status, GameStatus::Installed);
  EXPECT_EQ(st.last_updated, 42u);
  const auto saved =
      nlohmann::json::parse(test::read_file(sandbox.data_dir() / "repositories" / "g" / "settings.json"));
  EXPECT_EQ(saved["installPath"], (sandbox.root() / "games" / "My Game").string());

  st = detect("g", s, "1.0 ");
  EXPECT_EQ(st.status, GameStatus::UpdateAvailable);
  EXPECT_EQ(logs.messages_containing("Update available for g: 1.0 -> 1.0 ").size(), 1u);

  std::filesystem::remove(sandbox.root() / "games" / "My Game" / ".version.json");
  LoadedGameSettings fresh;
  st = detect("h", fresh, "1.0");
  EXPECT_EQ(st.status, GameStatus::UpdateAvailable);
  EXPECT_EQ(st.installed_version, "");
  EXPECT_FALSE(st.last_updated);

  // A configured folder that is gone: warned, and the setting stays.
  LoadedGameSettings configured;
  configured.settings.install_path = (sandbox.root() / "gone").string();
  EXPECT_EQ(detect("k", configured, "1.0").status, GameStatus::NotInstalled);
  EXPECT_EQ(logs.messages_containing("Install path not found for k").size(), 1u);
}

// A folder whose version record names another game is that game's: it neither shows this game
// installed (or its update available) nor becomes its install path.
TEST_F(InstallDetection, AFolderOfAnotherGameIsNotThisGamesInstall) {
  install(R"({"version":"0.9","installedAt":42,"platform":"windows","gameUid":"tide"})");
  for (const bool configured : {false, true}) {
    SCOPED_TRACE(configured ? "its stored install path" : "the folder named after it");
    LoadedGameSettings s;
    if (configured) s.settings.install_path = (sandbox.root() / "games" / "My Game").string();
    EXPECT_EQ(detect("g", s, "1.0").status, GameStatus::NotInstalled);
    EXPECT_FALSE(std::filesystem::exists(sandbox.data_dir() / "repositories" / "g" / "settings.json"));
  }
  EXPECT_EQ(logs.messages_containing("Install path for g holds the game tide").size(), 2u);
}

// An unreadable settings file is kept aside whole; the install found on disk is then recorded in
// a new file, so that nothing the user had is lost and the game is not called missing.
TEST_F(InstallDetection, AnUnreadableSettingsFileIsKeptAsideAndTheInstallRecordedAnew) {
  install(R"({"version":"1.0","installedAt":1,"platform":"windows"})");
  const auto file = sandbox.data_dir() / "repositories" / "g" / "settings.json";
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"truncated", R"({"language":"de","selectedServer":"eu",)"},
      {"garbage", std::string("\x00\xff\xfe{", 4)},
      {"oversize", R"({"language":"de"})" + std::string(kGameSettingsMaxBytes, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file.parent_path());
    test::write_file(file, c.content);
    auto loaded = harness.app().runtime().block_on(load_game_settings(harness.app().runtime(), "g", "en"));
    EXPECT_FALSE(loaded.file_unusable);
    EXPECT_EQ(loaded.settings.language, "en");
    EXPECT_FALSE(std::filesystem::exists(file));
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside.front().filename().string().starts_with("settings.json.unreadable-")) << aside.front();
    EXPECT_EQ(test::read_file(aside.front()), c.content);

    EXPECT_EQ(detect("g", loaded, "1.0").status, GameStatus::Installed);
    EXPECT_EQ(nlohmann::json::parse(test::read_file(file))["installPath"],
              (sandbox.root() / "games" / "My Game").string());
    EXPECT_EQ(test::read_file(aside.front()), c.content);
  }
}

// A settings file that could not be opened this once (the launcher at its open-file limit) is
// good: it stays where it is, whole, and nothing derived from defaults replaces it.
TEST_F(InstallDetection, ASettingsFileThatCannotBeOpenedThisOnceIsLeftInPlace) {
  install(R"({"version":"1.0","installedAt":1,"platform":"windows"})");
  const auto file = sandbox.data_dir() / "repositories" / "g" / "settings.json";
  const std::string held = R"({"language":"de","selectedServer":"eu"})";
  test::write_file(file, held);
  LoadedGameSettings loaded;
  {
    test::NoFreeFiles none;
    loaded = load_game_settings_now("g", "en");
  }
  EXPECT_TRUE(loaded.file_unusable);
  EXPECT_EQ(detect("g", loaded, "1.0").status, GameStatus::Installed);
  std::vector<std::filesystem::path> entries;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) entries.push_back(e.path());
  EXPECT_EQ(entries, std::vector<std::filesystem::path>{file});
  EXPECT_EQ(test::read_file(file), held);
  EXPECT_EQ(load_game_settings_now("g", "en").settings.language, "de");
}

// A game without an install path is found in any install location's folder of its name that
// holds an installation, the install root's first; a folder there without one is not taken.
TEST_F(InstallDetection, AnInstallUnderAnotherLocationIsFound) {
  const auto root = sandbox.root() / "games";
  const auto second = sandbox.root() / "second";
  const auto third = sandbox.root() / "third";
  std::filesystem::create_directories(second / "My Game");  // a folder, no installation
  test::write_file(third / "My Game" / ".version.json", R"({"version":"1.0","installedAt":5,"platform":"windows"})");
  test::write_file(third / "My Game" / ".hashes.json", "{}");
  const auto detect_in = [&](const std::string& uid) {
    LoadedGameSettings s;
    auto state = detect_installation_now(uid, "My Game", s, root, "1.0", {second, root, third});
    return std::pair{state, s.settings.install_path};
  };
  auto [found, path] = detect_in("g");
  EXPECT_EQ(found.status, GameStatus::Installed);
  EXPECT_EQ(found.last_updated, 5u);
  EXPECT_EQ(path, (third / "My Game").string());
  EXPECT_EQ(nlohmann::json::parse(
                test::read_file(sandbox.data_dir() / "repositories" / "g" / "settings.json"))["installPath"],
            (third / "My Game").string());

  install(R"({"version":"0.9","installedAt":1,"platform":"windows"})");
  auto [at_root, root_path] = detect_in("h");
  EXPECT_EQ(at_root.status, GameStatus::UpdateAvailable);
  EXPECT_EQ(root_path, (root / "My Game").string());

  std::filesystem::remove_all(third);
  std::filesystem::remove_all(root);
  auto [missing, none] = detect_in("k");
  EXPECT_EQ(missing.status, GameStatus::NotInstalled);
  EXPECT_EQ(none, "");
  EXPECT_FALSE(std::filesystem::exists(sandbox.data_dir() / "repositories" / "k" / "settings.json"));
}

}  // namespace
}  // namespace kestro::games
