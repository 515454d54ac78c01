/*
 * Drives the update query commands through the app harness and checks their exact JSON answers
 * against a fake content repository on a loopback server. The fixture puts one game record into
 * the repo state, a test writes the installed version and hash list to disk, and a command then
 * compares the two sides. Request counts are checked beside the answers, because several paths
 * must finish without touching the network. The last test stands apart from the fixture and covers
 * how the content root URL is chosen.
 */
#include <gtest/gtest.h>

#include "core/catalog/repo_state.hpp"
#include "core/gamefiles/update_queries.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/hosts.hpp"
#include "support/app_harness.hpp"
#include "support/fake_content_repository.hpp"
#include "support/sandbox.hpp"
#include "support/trust_test_ca.hpp"

namespace kestro::gamefiles {
namespace {

// The remote release 2.0 of "vizoz": "shared.bin" is listed in both fragments.
constexpr const char* kRemoteManifest = R"({
  "base": {"packs": {"ffffffffffffffffffffffffffffffffffffffff": {"hashes": ["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"], "size": 50}},
           "files": {"a.bin": {"hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "size": 100}, "b.bin": {"hash": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "size": 200},
                     "shared.bin": {"hash": "5555555555555555555555555555555555555555", "size": 1000}}},
  "hd":   {"files": {"shared.bin": {"hash": "5555555555555555555555555555555555555555", "size": 1000}, "hd/c.bin": {"hash": "cccccccccccccccccccccccccccccccccccccccc", "size": 3000}}}
})";

// What the installed 1.0 holds: a.bin unchanged (its size differs but the hash matches), b.bin
// changed, hd/c.bin missing, shared.bin present, an old file the release dropped.
constexpr const char* kLocalManifest = R"({
  "base": {"files": {"a.bin": {"hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "size": 99}, "b.bin": {"hash": "dddddddddddddddddddddddddddddddddddddddd", "size": 200},
                     "shared.bin": {"hash": "5555555555555555555555555555555555555555", "size": 1000}, "old.bin": {"hash": "0000000000000000000000000000000000000000", "size": 7}}}
})";

// Members are built in declaration order, so sandbox has to precede install_dir, which is derived
// from its root. The constructor body runs after harness exists, so the environment and game
// record set there must take effect on an app that is already built.
class UpdateQueryCommands : public ::testing::Test {
 protected:
  UpdateQueryCommands() {
    // Settings inherited from the developer's shell, proxies above all, could change where
    // requests go or how they fail, so they are cleared before the test values are set.
    for (const char* v : {"KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "KESTRO_LAUNCHER_HTTP_RETRY_BACKOFF_MS", "http_proxy",
                          "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
      sandbox.env().unset(v);
    }
    sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "127.0.0.1");
    sandbox.env().set("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", "1111111111111111111111111111111111111111");
    // The extra slash shows that a root ending in one is accepted: the request path checked later
    // still starts with a single slash.
    sandbox.env().set("KESTRO_LAUNCHER_CONTENT_URL", content.root() + "/");
    content.add_manifest("vizoz", "windows", "2.0", kRemoteManifest);
    std::filesystem::create_directories(install_dir);
    // The spaces around the path are deliberate. The commands find the installed files only if
    // they trim it first.
    set_game(" " + install_dir.string() + " ", std::string("2.0"), "2.0");
  }

  // Replaces the whole game list with this one record, so a later call in the same test overrides
  // the earlier one instead of adding a second game.
  void set_game(std::string install_path, std::optional<std::string> latest, std::string version) {
    catalog::Game g;
    g.uid = "vizoz";
    g.name = "Vizoz";
    g.version = std::move(version);
    g.latest_version = std::move(latest);
    g.settings.install_path = std::move(install_path);
    harness.app().try_state<catalog::RepoState>()->replace_games({g});
  }
  // An empty optional leaves the matching file as it is and does not delete it, so a test that
  // needs a file gone must remove it itself. The version is pasted into the JSON unescaped and
  // must not contain quotes or backslashes.
  void install(std::optional<std::string> version, std::optional<std::string> hashes) {
    if (version) {
      test::write_file(install_dir / ".version.json",
                       R"({"version":")" + *version + R"(","installedAt":1700000000000,"platform":"windows"})");
    }
    if (hashes) test::write_file(install_dir / ".hashes.json", *hashes);
  }
  shell::Answer call(const char* command) { return harness.call(command, R"({"gameUid":"vizoz"})"); }

  test::Sandbox sandbox;
  test::TrustTestCa trust;
  test::FakeContentRepository content{test::LoopbackServer::Tls::On};
  test::AppHarness harness;
  std::filesystem::path install_dir = sandbox.root() / "games" / "Vizoz";
};

TEST_F(UpdateQueryCommands, UpdateInfoComparesTheRemoteManifestWithTheLocalOne) {
  install("1.0", kLocalManifest);
  const auto a = call("get_update_info");
  ASSERT_TRUE(a.ok) << a.json;
  // b.bin (200) and hd/c.bin (3000) need fetching, giving 3200 bytes in 2 files; a.bin is skipped
  // because only its size differs, and old.bin adds nothing. 3200 / 1024 = 3.125, shown as 3.12
  // KB. The full size is 100 + 200 + 1000 + 3000 = 4300.
  EXPECT_EQ(a.json, R"({"installedVersion":"1.0","latestVersion":"2.0","updateAvailable":true,"updateSize":3200,)"
                    R"("updateSizeDisplay":"3.12 KB","fullSize":4300,"filesToUpdate":2})");
  ASSERT_EQ(content.server().request_count(), 1u);
  EXPECT_EQ(content.server().requests()[0].path, "/vizoz/releases/main/windows/2.0.json");

  // Without a usable local manifest every remote file counts, each path once.
  test::write_file(install_dir / ".hashes.json", "{not json");
  const auto broken = call("get_update_info");
  ASSERT_TRUE(broken.ok) << broken.json;
  // Counting shared.bin once per fragment would give 5300 bytes and 5 files here.
  EXPECT_NE(broken.json.find(R"("updateSize":4300,"updateSizeDisplay":"4.20 KB","fullSize":4300,"filesToUpdate":4)"),
            std::string::npos)
      << broken.json;

  const auto size = call("get_install_size");
  ASSERT_TRUE(size.ok) << size.json;
  EXPECT_EQ(size.json, "4300");
}

TEST_F(UpdateQueryCommands, ShortPathsAskNothingOrCompareUnknownVersions) {
  install("2.0", kLocalManifest);
  const auto same = call("get_update_info");
  ASSERT_TRUE(same.ok) << same.json;
  // Equal versions settle the answer even though the local hashes differ from the remote ones. No
  // manifest is fetched, so fullSize is 0 too.
  EXPECT_EQ(same.json, R"({"installedVersion":"2.0","latestVersion":"2.0","updateAvailable":false,"updateSize":0,)"
                       R"("updateSizeDisplay":"0 bytes","fullSize":0,"filesToUpdate":0})");
  EXPECT_EQ(content.server().request_count(), 0u);
  EXPECT_EQ(call("check_game_update").json, "false");

  // Only ".hashes.json": installed, version unknown, compared file by file.
  std::filesystem::remove(install_dir / ".version.json");
  EXPECT_EQ(call("check_game_update").json, "true");
  const auto unknown = call("get_update_info");
  ASSERT_TRUE(unknown.ok) << unknown.json;
  // An unknown installed version is reported as an empty string, and the sizes match those of the
  // 1.0 install because the hash list is the same.
  EXPECT_EQ(unknown.json, R"({"installedVersion":"","latestVersion":"2.0","updateAvailable":true,"updateSize":3200,)"
                          R"("updateSizeDisplay":"3.12 KB","fullSize":4300,"filesToUpdate":2})");
  EXPECT_EQ(content.server().request_count(), 1u);
}

TEST_F(UpdateQueryCommands, RefusalsAndFailures) {
  struct Case {
    const char* what;
    std::string install_path;
    std::optional<std::string> latest;
    bool installed;
    const char* command;
    const char* error;
  };
  const std::string dir = install_dir.string();
  // The first and third errors differ by one word: "is not installed" comes from a blank path even
  // with files on disk, "not installed" from a valid path with neither file present.
  const Case cases[] = {
      {"blank install path", "  ", "2.0", true, "get_update_info", R"("Game is not installed")"},
      {"no latest version", dir, std::nullopt, true, "get_update_info", R"("Latest version not available")"},
      {"nothing installed", dir, "2.0", false, "get_update_info", R"("Game not installed")"},
      {"empty version", dir, std::nullopt, false, "get_install_size", R"("Latest version not available")"},
  };
  for (const auto& c : cases) {
    // The install directory outlives each pass, so files from the previous case must go first.
    // Removing a file that does not exist is not an error.
    std::filesystem::remove(install_dir / ".version.json");
    std::filesystem::remove(install_dir / ".hashes.json");
    if (c.installed) install("1.0", kLocalManifest);
    set_game(c.install_path, c.latest, "");
    const auto a = call(c.command);
    EXPECT_FALSE(a.ok) << c.what;
    EXPECT_EQ(a.json, c.error) << c.what;
  }
  // All four cases must be refused before any request is made.
  EXPECT_EQ(content.server().request_count(), 0u);

  // A release the repository does not have, and one whose manifest is not a manifest.
  install("1.0", kLocalManifest);
  set_game(install_dir.string(), std::string("3.0"), "3.0");
  const auto missing = call("get_update_info");
  EXPECT_FALSE(missing.ok);
  // rfind with position 0 is a prefix test; the leading quote is there because the error is itself
  // a JSON string.
  EXPECT_EQ(missing.json.rfind(R"("HTTP error: )", 0), 0u) << missing.json;
  // "files" is an array here where an object is expected, so the download succeeds and the parsing
  // fails. That failure carries the same "HTTP error: " text as a missing release.
  content.add_manifest("vizoz", "windows", "3.0", R"({"base": {"files": []}})");
  const auto broken = call("get_install_size");
  EXPECT_FALSE(broken.ok);
  EXPECT_NE(broken.json.find("HTTP error: "), std::string::npos) << broken.json;
  EXPECT_NE(broken.json.find("a map"), std::string::npos) << broken.json;

  EXPECT_EQ(harness.call("get_update_info", R"({"gameUid":"river"})").json, R"("Game not found: river")");
  EXPECT_EQ(harness.call("get_install_size", R"({"gameUid":"river"})").json, R"("Game not found: river")");
}

// With no latest version the record's own version picks the manifest, and the blank install path
// does not matter for this command. The space must reach the server as %20, hence the check on the
// raw target.
TEST_F(UpdateQueryCommands, InstallSizeFallsBackToTheRecordVersionAndEncodesIt) {
  content.add_manifest("vizoz", "windows", "1.0 beta",
                       R"({"f": {"files": {"x": {"hash": "1111111111111111111111111111111111111111", "size": 5}}}})");
  set_game("", std::nullopt, "1.0 beta");
  const auto a = call("get_install_size");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "5");
  EXPECT_EQ(content.server().requests().back().target, "/vizoz/releases/main/windows/1.0%20beta.json");
}

TEST(ContentRoot, FromTheVariableElseTheBuiltInHost) {
  test::ScopedEnv env;
  // Both trailing slashes must be dropped, not just one.
  env.set("KESTRO_LAUNCHER_CONTENT_URL", "http://127.0.0.1:8080//");
  EXPECT_EQ(net::content_root_url(), "http://127.0.0.1:8080");
  // A value of only spaces counts as unset and selects the built-in host over https.
  env.set("KESTRO_LAUNCHER_CONTENT_URL", "  ");
  EXPECT_EQ(net::content_root_url(), "https://" + std::string(net::content_host()));
}

}  // namespace
}  // namespace kestro::gamefiles
