// The game list and its per-game commands through kestro-invoke, as a user runs them against the
// loopback content repository.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/fake_content_repository.hpp"
#include "support/run_command.hpp"
#include "support/sandbox.hpp"

namespace kestro::games {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Holds a single game, so element 0 of a loaded list is vizoz in both tests.
constexpr const char* kIndex =
    R"({"version":1,"name":"main","games":{"vizoz":{"name":"Vizoz","platforms":{"windows":{"main":"2.0"}}}}})";

// The lines of one run that start with the prefix, without it.
std::vector<std::string> invoke_lines(const std::string& out, const std::string& prefix) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    // A last line without a newline still counts: end becomes the size, and start then passes it
    // and ends the loop.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    if (line.starts_with(prefix)) kept.push_back(line.substr(prefix.size()));
    start = end + 1;
  }
  return kept;
}

class GamesThroughInvoke : public ::testing::Test {
 protected:
  // The sandbox and the repository are declared further down but, as members, are already built
  // when this body runs.
  GamesThroughInvoke() { test::serve_to_child_launchers(sandbox, content); }

  // Runs one child launcher for all the words, which alternate between a command and its JSON
  // arguments, so later commands see what earlier ones changed.
  test::CommandOutcome invoke(const std::vector<std::string>& words) {
    std::string command = std::string("'") + test::invoke_path() + "' --events --timeout 20";
    // Single quotes keep the JSON's double quotes and spaces within one argument; a word that
    // itself held a single quote would break the command line.
    for (const auto& w : words) command += " '" + w + "'";
    return test::run_command(sandbox.root(), command);
  }

  Json settings_file() {
    return Json::parse(test::read_file(sandbox.data_dir() / "repositories" / "vizoz" / "settings.json"));
  }

  test::Sandbox sandbox;
  test::FakeContentRepository content;
};

TEST_F(GamesThroughInvoke, TheListBeforeAndAfterItsLoadAndTheSettingCommands) {
  // The index answers late, so the first call comes before the start-up load has a list.
  content.server().route("GET", "/vaziza.json", test::Reply::json(200, kIndex).with_delay(1500ms));
  // Ten commands go in: eight succeed and two are refused. A refusal neither stops the ones after
  // it nor changes the exit status.
  const auto o = invoke({"get_games",
                         "{}",
                         "refresh_games",
                         "{}",  //
                         "update_game_auto_connect_type",
                         R"({"gameUid":"vizoz","autoConnectType":7})",  //
                         "get_games",
                         "{}",  //
                         "update_game_auto_connect_type",
                         R"({"gameUid":"vizoz","autoConnectType":-3})",  //
                         "update_game_selected_server",
                         R"({"gameUid":"vizoz","server":"   "})",  //
                         "update_game_selected_server",
                         R"({"gameUid":"vizoz","server":" eu-2 "})",  //
                         "update_game_language",
                         R"({"gameUid":"VIZOZ","language":"en"})",  //
                         "select_game",
                         R"({"uid":"nope"})",  //
                         "get_games",
                         "{}"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  // Successes and refusals are numbered separately, so an index here is not the command's
  // position: the final get_games is the tenth command but answers[7].
  const auto answers = invoke_lines(o.out, "OK ");
  const auto errors = invoke_lines(o.out, "ERR ");
  ASSERT_EQ(answers.size(), 8u) << o.out;
  // Before the first load ends, the answer is an empty list and not an error.
  EXPECT_EQ(answers[0], "[]");
  EXPECT_EQ(Json::parse(answers[1])[0]["uid"], "vizoz");
  // 7 is clamped to 2, and the list and the file agree.
  EXPECT_EQ(answers[2], "null");
  EXPECT_EQ(Json::parse(answers[3])[0]["settings"]["autoConnectType"], 2);
  // -3 to 0, the server trimmed; the blank server and the uid in the wrong case are refused.
  EXPECT_EQ(answers[4], "null");
  EXPECT_EQ(answers[5], "null");
  ASSERT_EQ(errors.size(), 2u) << o.out;
  EXPECT_EQ(errors[0], R"("IO error: Server key is empty")");
  EXPECT_EQ(errors[1], R"("IO error: Game not found")");
  // select_game accepts a uid that is not in the list.
  EXPECT_EQ(answers[6], "null");
  const Json listed = Json::parse(answers[7])[0]["settings"];
  EXPECT_EQ(listed["autoConnectType"], 0);
  EXPECT_EQ(listed["selectedServer"], "eu-2");
  const Json stored = settings_file();
  EXPECT_EQ(stored["autoConnectType"], 0);
  EXPECT_EQ(stored["selectedServer"], "eu-2");
  // The refused language change must leave no trace: the file and the list agree, and neither
  // holds "en".
  EXPECT_EQ(stored["language"], listed["language"]);
  EXPECT_NE(stored["language"], "en");
}

TEST_F(GamesThroughInvoke, TheBackgroundRefreshSendsTheListAgain) {
  content.set_index(kIndex);
  // Set before invoke, since the child launcher takes its environment when it starts.
  sandbox.env().set("KESTRO_LAUNCHER_GAMES_REFRESH_INTERVAL_MS", "1000");
  const auto o = invoke({"--wait", "games-updated", "refresh_games", "{}"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const auto answers = invoke_lines(o.out, "OK ");
  const auto updated = invoke_lines(o.out, "EVENT games-updated ");
  ASSERT_EQ(answers.size(), 1u) << o.out;
  // Has to stop the test when it fails, because back() on an empty vector is undefined.
  ASSERT_FALSE(updated.empty()) << o.out;
  // The index never changes during the run, so a list sent by the background refresh must equal
  // the one the command answered. Comparing parsed JSON ignores formatting.
  EXPECT_EQ(Json::parse(updated.back()), Json::parse(answers[0]));
}

}  // namespace
}  // namespace kestro::games
