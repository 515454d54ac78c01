/*
 * Checks how parse_vaziza_repository turns the text of a repository document into an index of
 * games, or into an error that says what was expected and where. Each test hands it one or more
 * whole documents, often a single game wrapped by doc_with_game, and reads the result through the
 * index's games, which keep document order. Two kinds of trouble are kept apart: a value of the
 * wrong shape fails the whole document, while a well-formed game with an unusable uid or path is
 * dropped with a warning and its neighbours stay.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/catalog/repository_index.hpp"
#include "support/log_capture.hpp"

namespace kestro::catalog {
namespace {

// A document with one game "g" whose entry is `game`.
std::string doc_with_game(const std::string& game) {
  // The text goes in as it is, neither escaped nor checked, so a caller can pass an array or a
  // malformed game as easily as an object. The closing braces end "games" and then the document.
  return R"({"version":1,"name":"main","games":{"g":)" + game + "}}";
}

// The two members a game object cannot do without: the table below shows that leaving out either
// gives a missing field error.
const std::string kMinimalGame = R"({"name":"Vizoz","platforms":{}})";

// The keys "extra" and "unknown" stand for members the parser does not know, which it has to pass
// over whatever they hold. The uids run from zeta down to alpha, so a map sorted by key would fail
// the order check.
TEST(RepositoryIndex, ReadsAFullDocumentInDocumentOrder) {
  const auto index = parse_vaziza_repository(R"({
    "version": 7, "name": "main", "extra": {"nested": [1, {"x": null}]},
    "games": {
      "zeta": {"name": "Zeta", "platforms": {}},
      "vizoz": {
        "name": "Vizoz", "order": -1, "preRelease": true, "gameId": 4294967295,
        "platforms": {
          "windows": {"main": "1.2.3", "fragments": ["base", "hd"], "executable": "bin\\Vizoz.exe"},
          "linux": null,
          "darwin": ["0.9", null, null]
        },
        "assets": {"meta": {"main": "ab12"}},
        "authUrl": "https://auth.example/vizoz", "configUrl": null, "customExecutable": "Vizoz.exe",
        "servers": {"eu": {"host": "eu.example", "port": 65535}, "us": ["us.example", 5555]},
        "unknown": 12.5
      },
      "alpha": {"name": "Alpha", "platforms": {}}
    }
  }
)");
  ASSERT_TRUE(index) << index.error().text();
  EXPECT_EQ(index->version, 7u);
  std::vector<std::string> uids;
  for (const auto& [uid, game] : index->games) uids.push_back(uid);
  EXPECT_EQ(uids, (std::vector<std::string>{"zeta", "vizoz", "alpha"}));

  const VazizaGame& g = *index->games.find("vizoz");
  EXPECT_EQ(g.order, -1);
  EXPECT_TRUE(g.pre_release);
  // The largest value 32 unsigned bits hold, so a signed or narrower field would not bring it
  // back.
  EXPECT_EQ(g.game_id, 4294967295u);
  ASSERT_TRUE(g.platforms.windows);
  EXPECT_EQ(g.platforms.windows->main, "1.2.3");
  EXPECT_EQ(g.platforms.windows->fragments, (std::vector<std::string>{"base", "hd"}));
  EXPECT_EQ(g.platforms.windows->executable, "bin\\Vizoz.exe");
  EXPECT_FALSE(g.platforms.linux);
  // The document gives darwin as an array, whose elements fill the fields by position; null leaves
  // an optional one unset.
  EXPECT_EQ(g.platforms.darwin, (VazizaPlatform{"0.9", std::nullopt, std::nullopt}));
  EXPECT_EQ(g.assets->meta->main, "ab12");
  EXPECT_EQ(g.auth_url, "https://auth.example/vizoz");
  EXPECT_FALSE(g.config_url);
  ASSERT_TRUE(g.servers);
  std::vector<std::string> servers;
  // One server was written as an object and the other as an array. Joining name, host and port
  // into one text lets a single comparison cover the values and the order.
  for (const auto& [name, s] : *g.servers) servers.push_back(name + "=" + s.host + ":" + std::to_string(s.port));
  EXPECT_EQ(servers, (std::vector<std::string>{"eu=eu.example:65535", "us=us.example:5555"}));
}

TEST(RepositoryIndex, MinimalGameTakesDefaultsAndNullEqualsAbsent) {
  const auto minimal = parse_vaziza_repository(doc_with_game(kMinimalGame));
  ASSERT_TRUE(minimal) << minimal.error().text();
  // A default-built game with just the name set is what both documents below must equal, so a
  // changed default in the struct alters this expectation too.
  VazizaGame expected;
  expected.name = "Vizoz";
  EXPECT_EQ(*minimal->games.find("g"), expected);

  // The nulls stand on optional members only. The table further down shows that "order" and
  // "platforms" refuse null, so null is not a general way to say absent.
  const auto nulls = parse_vaziza_repository(
      doc_with_game(R"({"name":"Vizoz","platforms":{"windows":null},"assets":null,"authUrl":null,"configUrl":null,)"
                    R"("customExecutable":null,"servers":null})"));
  ASSERT_TRUE(nulls) << nulls.error().text();
  EXPECT_EQ(*nulls->games.find("g"), expected);

  // The three top-level members are present but zero or empty, which is valid: an index without
  // games is no error.
  const auto empty = parse_vaziza_repository(R"({"version":0,"name":"","games":{}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->games.empty());
}

TEST(RepositoryIndex, RepeatedUidKeepsTheLaterEntryAtTheFirstPlace) {
  const auto index = parse_vaziza_repository(
      R"({"version":1,"name":"m","games":{"a":{"name":"First","platforms":{}},"b":{"name":"B","platforms":{}},)"
      R"("a":{"name":"Second","platforms":{}}}})");
  ASSERT_TRUE(index) << index.error().text();
  // The document lists a, b, a. Two games remain, and the second "a" replaces the value of the
  // first without moving behind "b". A repeated field inside a game is an error instead, as the
  // table below shows.
  ASSERT_EQ(index->games.size(), 2u);
  EXPECT_EQ(index->games.begin()->first, "a");
  EXPECT_EQ(index->games.begin()->second.name, "Second");
}

struct Case {
  const char* what;
  std::string document;
  bool accepted;
  // An empty text is found at position 0 of any string, so a case that leaves this empty demands a
  // failure without pinning its wording.
  const char* error_part = "";  // expected in the error text
};

TEST(RepositoryIndex, AcceptsAndRejectsWholeDocuments) {
  // The members are appended after "platforms", so they must begin with a comma.
  const auto game = [](const std::string& members) {
    return doc_with_game(R"({"name":"Vizoz","platforms":{})" + members + "}");
  };
  // Takes the port as JSON text, not as a number, so a case can also pass a quoted string or a
  // fraction.
  const auto server = [&](const std::string& port) {
    return game(R"(,"servers":{"eu":{"host":"h","port":)" + port + "}}");
  };
  // Number limits are tried on both sides: port 65535 passes and 65536 fails, order -2147483648
  // passes and 2147483648 fails. A fraction is refused even when it is whole, as in 1.0. The array
  // forms need their full count, 3 elements for a platform and 10 for a game, with null in the
  // unused places.
  const Case cases[] = {
      {"version as string", R"({"version":"1","name":"m","games":{}})", false, "expected u32"},
      {"negative version", R"({"version":-1,"name":"m","games":{}})", false, "expected u32"},
      {"version with fraction", R"({"version":1.0,"name":"m","games":{}})", false, "expected u32"},
      {"games as array", R"({"version":1,"name":"m","games":[]})", false, "expected a map"},
      {"games null", R"({"version":1,"name":"m","games":null})", false, "expected a map"},
      {"missing name of game", doc_with_game(R"({"platforms":{}})"), false, "missing field `name`"},
      {"missing platforms", doc_with_game(R"({"name":"V"})"), false, "missing field `platforms`"},
      {"platforms null", doc_with_game(R"({"name":"V","platforms":null})"), false, "struct VazizaPlatforms"},
      {"negative order", game(R"(,"order":-2147483648)"), true},
      {"order too large", game(R"(,"order":2147483648)"), false, "expected i32"},
      {"order null", game(R"(,"order":null)"), false, "expected i32"},
      {"negative gameId", game(R"(,"gameId":-1)"), false, "expected u32"},
      {"port 65535", server("65535"), true},
      {"port 65536", server("65536"), false, "expected u16"},
      {"port -1", server("-1"), false, "expected u16"},
      {"port with fraction", server("5.5"), false, "expected u16"},
      {"port as string", server(R"("5555")"), false, "expected u16"},
      {"servers as array", game(R"(,"servers":[])"), false, "expected a map"},
      {"fragments empty", doc_with_game(R"({"name":"V","platforms":{"windows":{"main":"1","fragments":[]}}})"), true},
      {"platform array of one", doc_with_game(R"({"name":"V","platforms":{"windows":["1"]}})"), false,
       "struct VazizaPlatform with 3 elements"},
      {"platform array too long", doc_with_game(R"({"name":"V","platforms":{"windows":["1",null,null,null]}})"), false,
       ""},
      {"game array too short", doc_with_game(R"(["V", 1, false, 2])"), false, "struct VazizaGame with 10 elements"},
      {"game array", doc_with_game(R"(["V", 1, false, 2, {}, null, null, null, null, null])"), true},
      {"known key twice", game(R"(,"order":1,"order":2)"), false, "duplicate field `order`"},
      {"trailing line feed", doc_with_game(kMinimalGame) + "\n", true},
      {"trailing text", doc_with_game(kMinimalGame) + "x", false, "trailing characters"},
      {"empty input", "", false, ""},
  };
  for (const auto& c : cases) {
    const auto result = parse_vaziza_repository(c.document);
    // EXPECT keeps the loop going, so one run reports each case that differs, by its name.
    EXPECT_EQ(result.has_value(), c.accepted) << c.what;
    if (!result) {
      EXPECT_NE(result.error().text().find(c.error_part), std::string::npos) << c.what << ": " << result.error().text();
    }
  }
}

// One odd game never blanks the catalogue: an empty executable text counts as none, only the
// entry of this build's platform is checked, and a game whose uid or executable could lead out
// of its folder is skipped with a warning that names it.
TEST(RepositoryIndex, AnUnsafeGameIsSkippedAndTheRestStands) {
  // Must stand before the parse, since the warnings are logged while parsing.
  test::LogCapture logs(log::Level::Warn);
  // The raw string leaves backslashes to JSON, so "a\\b" is a uid with one backslash. The bad
  // paths under "windows" are expected to be refused and "/bin/sh" under "linux" to pass, which
  // fits a build whose own platform is windows.
  const auto index = parse_vaziza_repository(R"({"version":1,"name":"m","games":{
    "first": {"name":"First","platforms":{"windows":{"main":"1","executable":""}},"customExecutable":""},
    "a/b": {"name":"V","platforms":{}},
    "..": {"name":"V","platforms":{}},
    "": {"name":"V","platforms":{}},
    "a\\b": {"name":"V","platforms":{}},
    "absolute": {"name":"V","platforms":{"windows":{"main":"1","executable":"/bin/sh"}}},
    "drive": {"name":"V","platforms":{"windows":{"main":"1","executable":"C:\\x.exe"}}},
    "climbing": {"name":"V","platforms":{},"customExecutable":"bin/../../x"},
    "other-systems": {"name":"O","platforms":{
      "windows":{"main":"2","executable":"bin\\o.exe"},
      "linux":{"main":"2","executable":"/bin/sh"},
      "darwin":{"main":"2","executable":""}}},
    "last": {"name":"Last","platforms":{}}
  }})");
  ASSERT_TRUE(index) << index.error().text();
  std::vector<std::string> uids;
  for (const auto& [uid, game] : index->games) uids.push_back(uid);
  EXPECT_EQ(uids, (std::vector<std::string>{"first", "other-systems", "last"}));

  const VazizaGame& first = *index->games.find("first");
  EXPECT_EQ(first.platforms.windows, (VazizaPlatform{"1", std::nullopt, std::nullopt}));
  EXPECT_EQ(first.custom_executable, std::nullopt);
  const VazizaGame& other = *index->games.find("other-systems");
  EXPECT_EQ(other.platforms.windows->executable, "bin\\o.exe");
  // The empty text becomes none for darwin as well, so this step is not limited to the platform
  // whose path is checked.
  EXPECT_EQ(other.platforms.darwin->executable, std::nullopt);

  // In document order, the order the warnings come in. The texts are quoted and escaped as the log
  // shows them, so a single backslash appears doubled. "bin/../../x" is refused because it enters
  // one folder and climbs two, ending above the install folder.
  const std::vector<std::pair<std::string, std::string>> skipped = {
      {R"("a/b")", "its uid is not a plain folder name"},
      {R"("..")", "its uid is not a plain folder name"},
      {R"("")", "its uid is not a plain folder name"},
      {R"("a\\b")", "its uid is not a plain folder name"},
      {R"("absolute")", R"(its executable "/bin/sh" is not a path inside the install folder)"},
      {R"("drive")", R"(its executable "C:\\x.exe" is not a path inside the install folder)"},
      {R"("climbing")", R"(its customExecutable "bin/../../x" is not a path inside the install folder)"},
  };
  // Stops the test on a different count, since the loop below indexes the captured lines by the
  // position in this list.
  ASSERT_EQ(logs.lines().size(), skipped.size());
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    EXPECT_EQ(logs.lines()[i].message,
              "Skipped game " + skipped[i].first + " of the repository index: " + skipped[i].second);
  }
}

TEST(RepositoryIndex, ErrorsTellWhere) {
  const auto result = parse_vaziza_repository(
      "{\"version\":1,\n\"name\":\"m\",\n\"games\":{\"g\":{\"name\":\"V\",\"platforms\":{},\"order\":\"1\"}}}");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("at line 3 column"), std::string::npos) << result.error().text();
}

}  // namespace
}  // namespace kestro::catalog
