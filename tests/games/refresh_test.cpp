#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/catalog/assets_bundle.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/games/refresh.hpp"
#include "support/app_harness.hpp"
#include "support/fake_content_repository.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"

namespace kestro::games {

using namespace catalog;
namespace {

using test::TarEntry;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!harness->shell().wait_for_event("games-loaded", std::chrono::milliseconds(20)) &&
           !harness->shell().wait_for_event("games-error", std::chrono::milliseconds(20))) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the first load did not end";
        break;
      }
    }
    return *harness;
  }
  nlohmann::json games() { return nlohmann::json::parse(harness->call("get_games").json); }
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
  EXPECT_EQ(read_all(sandbox.data_dir() / "vaziza-cache.json"), body);
  EXPECT_EQ(nlohmann::json::parse(read_all(sandbox.data_dir() / "vaziza-state.json")),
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
  EXPECT_EQ(nlohmann::json::parse(read_all(sandbox.data_dir() / "vaziza-state.json"))["unseen"],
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
  EXPECT_EQ(nlohmann::json::parse(read_all(sandbox.data_dir() / "vaziza-cache.json"))["games"].size(), 4u);
}

TEST_F(Refresh, OfflineWithoutCacheFailsWithoutAnyRequest) {
  sandbox.env().set("KESTRO_LAUNCHER_OFFLINE_MODE", " Yes ");
  repo.set_index(index({{"a", ""}}));
  start();
  EXPECT_TRUE(harness->shell().wait_for_event("games-error", std::chrono::seconds(1)));
  for (const auto& e : harness->shell().emitted()) {
    if (e.name == "games-error") {
      EXPECT_EQ(e.payload, R"("Offline mode enabled but no cached vaziza data available")");
    }
  }
  const auto answer = harness->call("refresh_games");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"("Offline mode enabled but no cached vaziza data available")");
  EXPECT_EQ(harness->call("get_games").json, "[]");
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
  const auto game = games()[0];
  EXPECT_TRUE(game["assetsReady"].get<bool>());
  EXPECT_EQ(game["accentColor"], "#123456");
  const auto data = sandbox.data_dir() / "repositories" / "a" / "data";
  EXPECT_EQ(game["logo"], file_url(data / "logo.png"));
  EXPECT_EQ(game["icon"], file_url(data / "logo.png"));  // no icon.png: the logo stands in
  EXPECT_EQ(read_all(data / "background.jpg"), "jpg");
  EXPECT_EQ(nlohmann::json::parse(read_all(data / "data.json"))["hash"], hash);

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

TEST_F(Refresh, PreReleaseGamesNeedAccessAskedOncePerRunUnlessTheServerFailed) {
  repo.set_index(index({{"a", ""}, {"p", R"("preRelease":true)"}}));
  repo.set_pre_release(test::Reply::with_status(403));
  start();
  EXPECT_EQ(uids(), std::vector<std::string>{"a"});
  ASSERT_TRUE(harness->call("refresh_games").ok);
  EXPECT_EQ(count_path(repo.server(), "/api/auth/pre-release"), 1u);
  EXPECT_EQ(logs.messages_containing("Skipping pre-release game p (access denied)").size(), 2u);
  // "p" still counts as known: granting access later does not make it new.
  EXPECT_EQ(nlohmann::json::parse(read_all(sandbox.data_dir() / "vaziza-state.json"))["known"],
            nlohmann::json::parse(R"(["a","p"])"));
}

TEST_F(Refresh, APreReleaseServerInTroubleIsAskedAgain) {
  repo.set_index(index({{"a", ""}, {"p", R"("preRelease":true)"}}));
  repo.server().route_sequence("GET", "/api/auth/pre-release",
                               {test::Reply::with_status(503), test::Reply::with_status(204)});
  start();
  EXPECT_EQ(uids(), std::vector<std::string>{"a"});
  ASSERT_TRUE(harness->call("refresh_games").ok);
  EXPECT_EQ(uids(), (std::vector<std::string>{"a", "p"}));
  EXPECT_EQ(harness->call("get_pre_release_access").json, "true");
  EXPECT_EQ(count_path(repo.server(), "/api/auth/pre-release"), 2u);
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
  EXPECT_EQ(read_all(target / "data" / "ok.png"), "fine");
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
  const auto saved = nlohmann::json::parse(read_all(sandbox.data_dir() / "repositories" / "g" / "settings.json"));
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

TEST_F(InstallDetection, AnUnreadableSettingsFileIsNeverReplacedByDefaults) {
  install(R"({"version":"1.0","installedAt":1,"platform":"windows"})");
  const auto file = sandbox.data_dir() / "repositories" / "g" / "settings.json";
  test::write_file(file, R"({"language":"de","selectedServer":"eu",)");
  auto loaded = harness.app().runtime().block_on(load_game_settings(harness.app().runtime(), "g", "en"));
  EXPECT_TRUE(loaded.file_unusable);
  EXPECT_EQ(loaded.settings.language, "en");
  EXPECT_EQ(detect("g", loaded, "1.0").status, GameStatus::Installed);
  EXPECT_EQ(read_all(file), R"({"language":"de","selectedServer":"eu",)");
  EXPECT_EQ(loaded.settings.install_path, (sandbox.root() / "games" / "My Game").string());
}

}  // namespace
}  // namespace kestro::games
