/*
 * Runs the launch plan tool inside the test process, with string streams in place of its output
 * and error streams, and checks the exit status along with both texts. Game and account are passed
 * as JSON text, or the game is picked from a list in a file. Status 0 comes with a plan on the
 * output, 1 means the plan could not be built, and 2 means the arguments or records were unusable.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sandbox.hpp"
#include "tools/launch_plan_tool.hpp"

namespace kestro::tools {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

ToolRun run(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = run_launch_plan_tool(args, out, err);
  return {status, out.str(), err.str()};
}

// Only the install path varies. The dump is compact, so it serves as a single argument or, put
// between brackets, as a list of games.
std::string game_json(const fs::path& install) {
  nlohmann::json g = {{"uid", "river"},
                      {"gameId", 3},
                      {"name", "River"},
                      {"order", 1},
                      {"version", "1"},
                      {"accentColor", "#fff"},
                      {"authUrl", "https://a"},
                      {"isNew", false},
                      {"status", "installed"},
                      {"news", nlohmann::json::array()},
                      {"settings", {{"installPath", install.string()}}},
                      {"preRelease", false},
                      {"assetsReady", true}};
  return g.dump();
}

const std::string kAccount = R"({"id":"a1","username":"bob","isInUse":false,"isSelected":false})";

TEST(LaunchPlanTool, PrintsThePlanOfAGameFromARecordOrAList) {
  test::Sandbox sandbox;
  const fs::path install = sandbox.root() / "river";
  test::write_file(install / "River.exe", "");
  test::write_file(sandbox.root() / "games.json", "[" + game_json(install) + "]");

  const auto single =
      run({"--port", "41000", "--instance-number", "4", "--session", "abcd", game_json(install), kAccount});
  ASSERT_EQ(single.status, 0) << single.err;
  const auto plan = nlohmann::json::parse(single.out);
  EXPECT_EQ(plan["executablePath"], (install / "River.exe").string());
  EXPECT_EQ(plan["arguments"][0], "--port=41000");
  // Positions 3 and 4 exist only in the full argument list, which this game gets through its
  // sign-in URL and the lack of a config URL.
  EXPECT_EQ(plan["arguments"][3], "--instanceId=4");
  EXPECT_EQ(plan["arguments"][4], "--hash=abcd");
  EXPECT_EQ(plan["environment"]["KESTRO_ACCOUNT_ID"], "a1");

  // A leading @ makes the tool read the records from that file, and --uid picks the game from the
  // list.
  const auto listed = run({"--uid", "river", "@" + (sandbox.root() / "games.json").string(), kAccount});
  ASSERT_EQ(listed.status, 0) << listed.err;

  // Set before the run because --process-env prints the merged process environment, which starts
  // from the current variables.
  sandbox.env().set("KESTRO_INTERNAL_SECRET", "hidden");
  const auto env = run({"--process-env", game_json(install), kAccount});
  ASSERT_EQ(env.status, 0);
  EXPECT_EQ(env.out.find("KESTRO_INTERNAL_SECRET"), std::string::npos);
  // The quotes are part of the search, so it matches a whole NAME=value string in the printed
  // JSON.
  EXPECT_NE(env.out.find("\"KESTRO_GAME_UID=river\""), std::string::npos);
}

TEST(LaunchPlanTool, FailuresAndUsageErrors) {
  test::Sandbox sandbox;
  // The folder is never created, so the arguments are accepted and the failure comes from looking
  // for the executable.
  const auto failed = run({game_json(sandbox.root() / "nowhere"), kAccount});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "kestro-launch-plan: ExecutableResolution(ExecutableNotFound)\n");
  EXPECT_TRUE(failed.out.empty());

  // In turn: no account, a port above 65535, an empty list without and with --uid, an account
  // without its fields, an absent file and an unknown option. Status 2 keeps these apart from the
  // failed lookup above.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{game_json(sandbox.root())},
                                             {"--port", "70000", game_json(sandbox.root()), kAccount},
                                             {"[]", kAccount},
                                             {"--uid", "x", "[]", kAccount},
                                             {game_json(sandbox.root()), "{}"},
                                             {"@" + (sandbox.root() / "missing.json").string(), kAccount},
                                             {"--bogus", game_json(sandbox.root()), kAccount}}) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 2) << args.front();
    EXPECT_TRUE(r.out.empty());
  }
}

}  // namespace
}  // namespace kestro::tools
