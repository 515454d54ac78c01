/*
 * Checks how a release string becomes a client version, and how a game folder's version records
 * are written and read back. The first test pins the derivation itself; the writer tests then
 * expect its result in VERSION and, when there is one, in the game's own version file. The reader
 * tests go the other way, from text or files made by hand to an installed version or an error.
 * Tests that touch the disk each build their own sandbox, so they share no files.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/gamefiles/version_file.hpp"
#include "core/util/time.hpp"
#include "support/sandbox.hpp"

namespace kestro::gamefiles {
namespace {

TEST(VersionFiles, ClientVersionRule) {
  struct Case {
    const char* release;
    const char* client;
    // An empty optional means the release yields nothing for the game's own file; an empty string
    // is a real value, as "3...-main" shows.
    std::optional<std::string> game_file;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3", std::nullopt},
      {"5.0.3.12.34.567-main", "3.12.34.567", "567"},
      {"5.0.2.9.1.4-main", "2.9.1.4", std::nullopt},
      {"1.2-main", "1.2-main", std::nullopt},
      {"3.1.2.4.5-x", "3.1.2.4", "4"},
      {"  5.0.3.1.2.3-main \t", "3.1.2.3", "3"},
      {"5.0.5.0.3.1.2.3-a-b", "3.1.2.3", "3"},  // every "5.0." goes, only the first dash counts
      {"3...-main", "3...", ""},                // empty pieces count
      {" 7.1 ", "7.1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive_client_version(c.release), (ClientVersion{c.client, c.game_file})) << c.release;
  }
}

TEST(VersionFiles, WritesTheThreeFiles) {
  test::Sandbox sandbox;
  struct Case {
    const char* release;
    const char* version_text;
    std::optional<std::string> game_file;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3", std::nullopt},
      {" 5.0.3.12.34.567-main ", "3.12.34.567", "567"},
      {"5.0.2.9.1.4-main", "2.9.1.4", std::nullopt},
  };
  // Numbered folders keep the cases apart: the second creates Vizoz_Data, which the third expects
  // to be absent.
  int n = 0;
  for (const auto& c : cases) {
    const auto dir = sandbox.root() / "games" / std::to_string(n++);  // made by the writer
    const auto before = static_cast<std::uint64_t>(util::unix_now_millis());
    ASSERT_TRUE(write_version_files_now(dir, "vizoz", "windows", c.release)) << c.release;
    const std::string meta = test::read_file(dir / ".version.json");
    // From the i of installedAt, 11 letters, a quote, a colon and a space make 14 characters; the
    // 13 digits after them are the time in milliseconds.
    const std::string stamp = meta.substr(meta.find("installedAt") + 14, 13);
    EXPECT_GE(std::stoull(stamp), before);
    // The game installed is named last: the folder says whose install it holds.
    EXPECT_EQ(meta, std::string("{\n  \"version\": \"") + c.release + "\",\n  \"installedAt\": " + stamp +
                        ",\n  \"platform\": \"windows\",\n  \"gameUid\": \"vizoz\"\n}");
    // The record keeps the release untouched, outer spaces included, while VERSION gets the
    // derived text.
    EXPECT_EQ(parse_version_metadata(meta)->version, c.release);
    EXPECT_EQ(test::read_file(dir / "VERSION"), c.version_text) << c.release;
    const auto game_file = dir / "Vizoz_Data" / "StreamingAssets" / "version";
    if (c.game_file) {
      EXPECT_EQ(test::read_file(game_file), *c.game_file) << c.release;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "Vizoz_Data")) << c.release;
    }
  }
}

TEST(VersionFiles, StopsAtTheFirstFailureKeepingWhatWasWritten) {
  test::Sandbox sandbox;
  const auto dir = sandbox.root() / "game";
  std::filesystem::create_directories(dir / "Vizoz_Data");
  test::write_file(dir / "Vizoz_Data" / "StreamingAssets", "a file where the folder goes");
  // The release must yield a game file (here "4"), or the blocked StreamingAssets path would not
  // be needed and the write would succeed. That file comes last, so the two records before it
  // stay: nothing is rolled back.
  const auto r = write_version_files_now(dir, "vizoz", "windows", "3.1.2.4-x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GameUpdaterError::Kind::Io);
  EXPECT_EQ(r.error().display().rfind("IO error: ", 0), 0u) << r.error().display();
  EXPECT_TRUE(std::filesystem::exists(dir / ".version.json"));
  EXPECT_EQ(test::read_file(dir / "VERSION"), "3.1.2.4");
}

TEST(VersionFiles, TheGamesVersionFileIsNeverWrittenThroughALink) {
  test::Sandbox sandbox;
  const auto dir = sandbox.root() / "game";
  const auto outside = sandbox.root() / "outside";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(outside / "StreamingAssets");
  // Sits exactly where a write following the link would land, so such a write would change this
  // text.
  test::write_file(outside / "StreamingAssets" / "version", "the player's");
  std::filesystem::create_directory_symlink(outside, dir / "Vizoz_Data");
  ASSERT_TRUE(write_version_files_now(dir, "vizoz", "windows", "5.0.3.12.34.567-main"));
  EXPECT_EQ(test::read_file(outside / "StreamingAssets" / "version"), "the player's");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "Vizoz_Data"));
  EXPECT_EQ(test::read_file(dir / "Vizoz_Data" / "StreamingAssets" / "version"), "567");
}

TEST(VersionFiles, InstalledVersion) {
  test::Sandbox sandbox;
  struct Case {
    const char* what;
    std::optional<std::string> version_file;
    int hashes;  // 0 none, 1 a file, 2 a folder
    std::optional<std::string> expected;
  };
  // A record that parses with a non-empty version wins. Otherwise anything named .hashes.json,
  // even a folder, means installed with version unknown (""), and without it the game counts as
  // not installed (nullopt).
  const Case cases[] = {
      {"nothing", std::nullopt, 0, std::nullopt},
      {"hashes only", std::nullopt, 1, ""},
      {"hashes as a folder", std::nullopt, 2, ""},
      {"version file", R"({"version":"1.2","installedAt":5,"platform":"windows"})", 0, "1.2"},
      {"array form", R"(["1.3",5,"windows"])", 0, "1.3"},
      {"empty version", R"({"version":"","installedAt":5,"platform":"windows"})", 1, ""},
      {"empty version without hashes", R"({"version":"","installedAt":5,"platform":"windows"})", 0, std::nullopt},
      {"installedAt missing", R"({"version":"1.2","platform":"windows"})", 0, std::nullopt},
      {"installedAt as a float", R"({"version":"1.2","installedAt":1.7e12,"platform":"windows"})", 0, std::nullopt},
      {"broken version file with hashes", "not json", 1, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto dir = sandbox.root() / std::to_string(n++);
    std::filesystem::create_directories(dir);
    if (c.version_file) test::write_file(dir / ".version.json", *c.version_file);
    if (c.hashes == 1) test::write_file(dir / ".hashes.json", "{}");
    if (c.hashes == 2) std::filesystem::create_directories(dir / ".hashes.json");
    EXPECT_EQ(read_installed_version_now(dir), c.expected) << c.what;
  }
}

TEST(VersionFiles, MetadataErrorsNameTheRecord) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"version":"1","platform":"w"})", "missing field `installedAt`"},
      {R"(["1", 2])", "struct VersionMetadata with 3 elements"},
      {R"("1.2")", "struct VersionMetadata"},
      {R"({"version":"1","installedAt":"5","platform":"w"})", "expected u64"},
  };
  for (const auto& [text, message] : cases) {
    const auto r = parse_version_metadata(text);
    ASSERT_FALSE(r) << text;
    // Searched for anywhere in the text, so the wording around the message is left open.
    EXPECT_NE(r.error().text().find(message), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace kestro::gamefiles
