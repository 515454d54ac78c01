/*
 * Pins the exact text the game list serializer writes and holds two other routes to it: a writer
 * reused for many lists, and the functions that copy games. The games start from one minimal
 * record, and each test sets the fields it is about. Most expectations compare bytes, so key order
 * and the choice between leaving a key out and writing null matter as much as the values. The
 * writer test feeds one writer a chain of edits to one list, where each edit builds on the result
 * of the one before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/catalog/game.hpp"

namespace kestro::catalog {
namespace {

// Sets three texts and leaves the rest at the defaults, so the bare record's expected text also
// pins those defaults, such as platform x64 and language fr.
Game bare_game() {
  Game g;
  g.uid = "vizoz";
  g.name = "Vizoz";
  g.version = "1.0";
  return g;
}

TEST(GameRecord, BareRecordHasExactlyTheAlwaysWrittenKeys) {
  EXPECT_EQ(serialize_game_list({}), "[]");
  EXPECT_EQ(serialize_game_list({bare_game()}),
            R"([{"uid":"vizoz","gameId":0,"name":"Vizoz","order":0,"version":"1.0","accentColor":"#D4AF37",)"
            R"("isNew":false,"status":"not-installed","news":[],"settings":{"installPath":"","platform":"x64",)"
            R"("language":"fr","autoUpdate":true,"autoConnectType":1},"preRelease":false,"assetsReady":false}])");
}

TEST(GameRecord, FullRecordWritesEveryKeyInOrder) {
  Game g = bare_game();
  // The largest 32-bit value shows that the id is written unsigned: 4294967295, not -1.
  g.game_id = std::numeric_limits<std::uint32_t>::max();
  g.order = -1;
  g.icon = "file:///i.png";
  g.background = "file:///b.jpg";
  g.logo = "file:///l.png";
  g.auth_url = "https://a.example";
  g.config_url = "https://c.example";
  g.is_new = true;
  g.status = GameStatus::UpdateAvailable;
  // JSON has no form for NaN, so progress is expected as null with its key kept, while the two
  // empty optionals at the end leave no key at all.
  g.download_info =
      DownloadProgress{std::numeric_limits<double>::quiet_NaN(), 10, 20, 30, 40, 2, "slow", std::nullopt, std::nullopt};
  g.news = {GameNews{"n1", "T", "S", std::nullopt, "https://n.example", std::nullopt}};
  g.server_status = GameServerStatus{true, 12, false, "main"};
  g.settings.custom_executable = "x.exe";
  g.settings.graphics = GameGraphicsSettings{"high", "1920x1080", true, false};
  g.settings.accent_color_override = "#fff";
  g.settings.selected_server = "eu";
  // Values left unset in the release information are expected as null (discord, website), unlike
  // the empty optionals of the news item above, whose keys are dropped.
  g.release_info = ReleaseInfo{};
  g.release_info->display_name = "Vizoz";
  // Being set is what counts, not the content: an empty text still gets its key, and so does the
  // zero in last_updated below.
  g.installed_version = "";
  g.latest_version = "1.0";
  g.servers = ServerMap{};
  // z goes in before a and is expected first in the text, so the server map has to keep insertion
  // order; a sorted map would fail here.
  g.servers->insert_or_assign("z", ServerEntry{"z.example", 1});
  g.servers->insert_or_assign("a", ServerEntry{"a.example", 65535});
  g.executable_metadata = "bin/v.exe";
  g.last_updated = 0;
  EXPECT_EQ(
      serialize_game_list({g}),
      R"([{"uid":"vizoz","gameId":4294967295,"name":"Vizoz","order":-1,"version":"1.0",)"
      R"("icon":"file:///i.png","background":"file:///b.jpg","logo":"file:///l.png","accentColor":"#D4AF37",)"
      R"("authUrl":"https://a.example","configUrl":"https://c.example","isNew":true,"status":"update-available",)"
      R"("downloadInfo":{"progress":null,"speed":10,"downloaded":20,"total":30,"eta":40,"retryCount":2,"lastError":"slow"},)"
      R"("news":[{"id":"n1","title":"T","summary":"S","url":"https://n.example"}],)"
      R"("serverStatus":{"online":true,"players":12,"maintenance":false,"serverType":"main"},)"
      R"("settings":{"installPath":"","platform":"x64","customExecutable":"x.exe","language":"fr","autoUpdate":true,)"
      R"("autoConnectType":1,"graphics":{"preset":"high","resolution":"1920x1080","fullscreen":true,"vsync":false},)"
      R"("accentColorOverride":"#fff","selectedServer":"eu"},)"
      R"("releaseInfo":{"schemaVersion":1,"displayName":"Vizoz","news":"","style":{"primaryColor":"","lightenPrimaryColor":""},)"
      R"("type":"","version":"","discord":null,"website":null,"discordClientId":null,"discordAsset":null},)"
      R"("installedVersion":"","latestVersion":"1.0","preRelease":false,"assetsReady":false,)"
      R"("servers":{"z":{"host":"z.example","port":1},"a":{"host":"a.example","port":65535}},)"
      R"("executableMetadata":"bin/v.exe","lastUpdated":0}])");
}

TEST(GameRecord, TextsAreEscapedSoTheListAlwaysParses) {
  Game g = bare_game();
  // The space after \x01 ends the hex escape. JSON forbids raw control characters inside strings,
  // so parsing would throw if one were written unescaped.
  g.name = "quote \" backslash \\ control \x01 newline \n";
  g.servers = ServerMap{};
  const auto text = serialize_game_list({g, bare_game()});
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed[0]["name"], g.name);
  EXPECT_TRUE(parsed[0]["servers"].is_object() && parsed[0]["servers"].empty());
  EXPECT_EQ(parsed.size(), 2u);
}

// Each list written by one writer, one after another, reads byte for byte as a fresh write of it:
// no game keeps the text of an earlier state of itself.
TEST(GameListWriter, EachListIsWrittenAsAFreshWriteWould) {
  // Gives an equal game for an equal uid, so a later step can bring back b in its first state,
  // without the flag set on it in between.
  const auto game = [](std::string uid) {
    Game g = bare_game();
    g.uid = std::move(uid);
    g.release_info = ReleaseInfo{};
    g.servers = ServerMap{};
    g.servers->insert_or_assign("eu", ServerEntry{"eu.example", 1});
    return g;
  };
  std::vector<Game> list{game("a"), game("b"), game("c")};
  // The steps add up, so their order matters. The swap turns a, b, c into c, b, a; the erase
  // leaves c, a; then b returns and c is repeated, giving c, a, b, c. With d in front and then
  // rotated, the list ends as c, a, b, c, d before it is cleared.
  const std::vector<std::pair<std::string, std::function<void(std::vector<Game>&)>>> steps{
      {"the same list again", [](auto&) {}},
      {"a flag", [](auto& l) { l[1].is_new = true; }},
      {"a nested setting", [](auto& l) { l[0].settings.language = "en"; }},
      {"a release text", [](auto& l) { l[2].release_info->display_name = "C"; }},
      {"a server's port", [](auto& l) { l[0].servers->find("eu")->port = 2; }},
      {"an optional gone", [](auto& l) { l[2].release_info.reset(); }},
      {"the order", [](auto& l) { std::swap(l[0], l[2]); }},
      {"a game gone", [](auto& l) { l.erase(l.begin() + 1); }},
      {"a game back as it was", [&](auto& l) { l.push_back(game("b")); }},
      {"a uid twice, the second different",
       [&](auto& l) {
         // Pushing an element of the vector onto itself is allowed: the library must copy it
         // correctly even when the storage moves. The list then holds two different games under
         // one uid, so text kept by uid alone would come out wrong for one of them.
         l.push_back(l[0]);
         l.back().name = "Other";
       }},
      {"the first of the twice-met uid changed", [](auto& l) { l[0].order = 7; }},
      {"the twice-met uid alike in both places", [](auto& l) { l.back() = l[0]; }},
      {"a game put in front of all", [&](auto& l) { l.insert(l.begin(), game("d")); }},
      {"a changed game moved to the end",
       [](auto& l) {
         // Rotating by one brings the front game to the end, so back() is then that same game, and
         // both its place and its content change within one write.
         std::rotate(l.begin(), l.begin() + 1, l.end());
         l.back().is_new = !l.back().is_new;
       }},
      {"an empty list", [](auto& l) { l.clear(); }},
      {"a game after the empty list", [&](auto& l) { l.push_back(game("a")); }},
  };
  // One writer serves all the steps; a new one for each step would have no earlier state to
  // confuse with the present one.
  GameListWriter writer;
  EXPECT_EQ(writer.write(list), serialize_game_list(list));
  for (const auto& [what, change] : steps) {
    change(list);
    EXPECT_EQ(writer.write(list), serialize_game_list(list)) << what;
  }
}

TEST(GameRecord, CloneSharesNothing) {
  Game source = bare_game();
  source.servers = ServerMap{};
  source.servers->insert_or_assign("eu", ServerEntry{"eu.example", 1});
  source.news = {GameNews{"1", "t", "s", std::nullopt, "u", std::nullopt}};
  Game first = clone_game(source);
  const Game second = clone_game(source);
  // The three edits reach into a map, a vector element and a nested struct, the places where a
  // shallow copy would show through in the source.
  first.servers->find("eu")->port = 2;
  first.news[0].title = "changed";
  first.settings.language = "en";
  EXPECT_EQ(source.servers->find("eu")->port, 1);
  EXPECT_EQ(source.news[0].title, "t");
  EXPECT_EQ(second, source);
  EXPECT_EQ(clone_game_list({source, first}), (std::vector<Game>{source, first}));
}

}  // namespace
}  // namespace kestro::catalog
