/*
 * Checks how build_launch_command turns a game record, an account, a port and session values into
 * arguments and an environment, and what is then made from that plan. The fixture puts an
 * executable into a sandboxed install folder because the plan looks it up on disk; its tests vary
 * the game record and compare the result. The environment test goes one step further and merges
 * the plan with the variables of the current process. The last two tests need no install folder:
 * one covers the arguments as they are logged, the other the session record built from the same
 * game and account.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/accounts/account.hpp"
#include "core/catalog/game.hpp"
#include "core/launch/flash_identity.hpp"
#include "core/launch/launch_plan.hpp"
#include "support/sandbox.hpp"

namespace kestro::launch {
namespace {

namespace fs = std::filesystem;

// Member order matters: install is computed from sandbox.root(), so sandbox has to be declared,
// and thus constructed, first.
struct PlanFixture : ::testing::Test {
  test::Sandbox sandbox;
  fs::path install = sandbox.root() / "games" / "vizoz";

  PlanFixture() {
    fs::create_directories(install);
    // An empty file is enough, since the plan only has to find the executable and these tests do
    // not start it.
    test::write_file(install / "Vizoz.exe", "");
  }

  // Both URLs are optional so that a case can tell an absent URL from a blank one, which the
  // argument modes treat differently for the sign-in URL.
  catalog::Game game(std::uint32_t game_id, std::optional<std::string> auth_url,
                     std::optional<std::string> config_url) const {
    catalog::Game g;
    g.uid = "vizoz";
    g.game_id = game_id;
    g.auth_url = std::move(auth_url);
    g.config_url = std::move(config_url);
    g.settings.install_path = install.string();
    return g;
  }

  static accounts::Account account() {
    accounts::Account a;
    a.id = "acc-1";
    a.username = "player one";
    a.token = "account-token";
    return a;
  }

  // The fixed port, session and instance number come back literally in the expectations, as in
  // --port=40123 and --instanceId=7, so change them together. A plan that fails to build is
  // reported here and replaced by an empty one, because ASSERT macros cannot be used in a function
  // that returns a value.
  static LaunchPlan plan_of(const catalog::Game& g, std::uint32_t instance_number = 7) {
    auto plan = build_launch_command(g, account(), 40123, "0123456789abcdef0123456789abcdef", instance_number,
                                     "11111111-2222-4333-8444-555555555555");
    EXPECT_TRUE(plan.has_value());
    return plan.value_or(LaunchPlan{});
  }
};

// The arguments with the flash key's value cut off (it differs every time).
std::vector<std::string> shape(std::vector<std::string> args) {
  for (auto& a : args) {
    // The bare prefix stays where it was, so a comparison still notices a missing, repeated or
    // moved key argument.
    if (a.starts_with("--flashKey=")) a = "--flashKey=";
  }
  return args;
}

std::vector<std::string> env_names(const LaunchPlan& plan) {
  std::vector<std::string> names;
  // Names are kept in the order the environment yields them, so comparing with a list checks the
  // order too.
  for (const auto& [name, value] : plan.environment) names.push_back(name);
  return names;
}

// There are two argument modes. The full list needs a sign-in URL, even a blank one, no config URL
// with text in it, and a game id other than the retro 1; otherwise only the flash key is passed.
// Server arguments follow in either mode when a server is found.
TEST_F(PlanFixture, ArgumentModesAndServerArguments) {
  const std::vector<std::string> full = {"--port=40123",
                                         "--gameName=vizoz",
                                         "--gameRelease=main",
                                         "--instanceId=7",
                                         "--hash=0123456789abcdef0123456789abcdef",
                                         "--canLogin=true",
                                         "--flashKey="};
  struct Case {
    const char* what;
    std::uint32_t game_id;
    std::optional<std::string> auth_url;
    std::optional<std::string> config_url;
    std::optional<std::string> selected;
    bool servers;
    std::vector<std::string> expected;
  };
  // Server arguments go after the flash key, so the key is the last argument only when no server
  // was found.
  std::vector<std::string> full_with_server = full;
  full_with_server.insert(full_with_server.end(), {"--host=play.example", "--serverPort=5556"});
  // With no selection the entry "main" is used. A selection is matched by exact case and does not
  // fall back: "Main" finds nothing among "main" and "eu", so that case expects the plain full
  // list.
  const std::vector<Case> cases = {
      {"sign-in URL", 2, "https://auth", std::nullopt, std::nullopt, false, full},
      {"blank sign-in URL still counts", 2, "  ", std::nullopt, std::nullopt, false, full},
      {"blank config URL", 2, "https://auth", "   ", std::nullopt, false, full},
      {"no sign-in URL", 2, std::nullopt, std::nullopt, std::nullopt, false, {"--flashKey="}},
      {"config URL", 2, "https://auth", " https://c ", std::nullopt, false, {"--flashKey="}},
      {"retro game", 1, "https://auth", std::nullopt, std::nullopt, false, {"--flashKey="}},
      {"main server by default", 2, "https://auth", std::nullopt, std::nullopt, true, full_with_server},
      {"short mode with server",
       2,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       true,
       {"--flashKey=", "--host=play.example", "--serverPort=5556"}},
      {"selected name is exact", 2, "https://auth", std::nullopt, "Main", true, full},
      {"selected other server", 2, "https://auth", std::nullopt, "eu", true,
       [&] {
         // Works on a copy because the other cases still need the unextended list.
         auto v = full;
         v.insert(v.end(), {"--host=eu.example", "--serverPort=6000"});
         return v;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = game(c.game_id, c.auth_url, c.config_url);
    g.settings.selected_server = c.selected;
    if (c.servers) {
      // The server map is optional and must be created before entries are added through the arrow
      // operator. Both servers go in each time, so a case shows that the choice is made by name.
      g.servers.emplace();
      g.servers->insert_or_assign("main", {"play.example", 5556});
      g.servers->insert_or_assign("eu", {"eu.example", 6000});
    }
    const LaunchPlan plan = plan_of(g);
    EXPECT_EQ(shape(plan.arguments), c.expected);
    const bool server_env = plan.environment.contains("KESTRO_GAME_HOST");
    // An expected list ends in --serverPort= just when a server was found, so this one comparison
    // covers presence and absence. For "Main" the last entry is --flashKey=, hence neither server
    // variable may be set.
    EXPECT_EQ(server_env, c.expected.back().starts_with("--serverPort="));
    EXPECT_EQ(server_env, plan.environment.contains("KESTRO_GAME_PORT"));
  }
}

TEST_F(PlanFixture, FullModePlanAndEnvironment) {
  const LaunchPlan plan = plan_of(game(2, "https://auth", std::nullopt));
  EXPECT_EQ(plan.executable_path, (install / "Vizoz.exe").string());
  EXPECT_EQ(plan.instance_id, "11111111-2222-4333-8444-555555555555");
  // The game has no servers, so the flash key is the last argument and cutting its prefix leaves
  // the bare key.
  const std::string key = plan.arguments.back().substr(std::string("--flashKey=").size());
  EXPECT_EQ(key.size(), kFlashKeyLength);
  EXPECT_TRUE(decode_flash_key(key).has_value());

  // The whole list is compared, order included. A new launcher variable has to be added here and
  // to the count of 10 in the config URL test.
  const std::vector<std::string> names = {
      "KESTRO_LAUNCHER", "KESTRO_LAUNCHER_VERSION", "KESTRO_INSTANCE_ID", "KESTRO_THRIFT_PORT", "KESTRO_RPC_SESSION",
      "KESTRO_GAME_UID", "KESTRO_GAME_ID",          "KESTRO_ACCOUNT_ID",  "KESTRO_USERNAME",    "KESTRO_FLASH_KEY"};
  EXPECT_EQ(env_names(plan), names);
  const auto& env = plan.environment;
  // Dereferencing the result of find gives the value itself, not a name and value pair as with
  // std::map.
  EXPECT_EQ(*env.find("KESTRO_LAUNCHER"), "1");
  EXPECT_EQ(*env.find("KESTRO_LAUNCHER_VERSION"), "3.2.3");
  EXPECT_EQ(*env.find("KESTRO_THRIFT_PORT"), "40123");
  EXPECT_EQ(*env.find("KESTRO_RPC_SESSION"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(*env.find("KESTRO_GAME_ID"), "2");
  EXPECT_EQ(*env.find("KESTRO_USERNAME"), "player one");
  // The argument and the variable must carry the same key, although a new one is made for each
  // plan.
  EXPECT_EQ(*env.find("KESTRO_FLASH_KEY"), key);
}

TEST_F(PlanFixture, ConfigUrlAddsTheGameSideSet) {
  const LaunchPlan plan = plan_of(game(2, "https://auth", " https://c "));
  const std::string key = *plan.environment.find("KESTRO_FLASH_KEY");
  const std::vector<std::pair<std::string, std::string>> dode = {{"DODE_CAN_AUTH", "true"},
                                                                 {"DODE_GAME", "vizoz"},
                                                                 {"DODE_HASH", "0123456789abcdef0123456789abcdef"},
                                                                 {"DODE_INSTANCE_ID", "7"},
                                                                 {"DODE_LOGS_PATH", "output.log"},
                                                                 {"DODE_PORT", "40123"},
                                                                 {"DODE_RELEASE", "main"},
                                                                 {"DODE_CONFIG_URL", "https://c"},
                                                                 {"DODE_CONNECTION_PORT", "5555"},
                                                                 {"DODE_LOG_FILE", "output_log.log"},
                                                                 {"DODE_AUTO_CONNECT_TYPE", "1"},
                                                                 {"DODE_FLASH_KEY", key}};
  for (const auto& [name, value] : dode) {
    // Stops the test when a name is absent, so the next line does not dereference an empty result.
    ASSERT_TRUE(plan.environment.contains(name)) << name;
    EXPECT_EQ(*plan.environment.find(name), value) << name;
  }
  // The 10 launcher variables plus the 12 listed here make 22, so an extra variable outside both
  // lists fails the test.
  EXPECT_EQ(plan.environment.size(), 10u + dode.size());

  // No game-side set for a retro game, a blank config URL, or none at all.
  for (const auto& g :
       {game(1, "https://auth", "https://c"), game(2, "https://auth", "  "), game(2, "https://auth", std::nullopt)}) {
    const auto names = env_names(plan_of(g));
    EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const auto& n) { return n.starts_with("DODE_"); }));
  }
}

TEST_F(PlanFixture, TwoLaunchesDifferInSessionNumberAndKeyButNotIdentity) {
  const auto g = game(2, "https://auth", std::nullopt);
  // Arguments are compared by position below: in the full list index 0 is the port, 3 the instance
  // number and 4 the session hash.
  const auto first = build_launch_command(g, account(), 40123, new_rpc_session_id(), 1, new_instance_id());
  const auto second = build_launch_command(g, account(), 40123, new_rpc_session_id(), 2, new_instance_id());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->arguments[0], second->arguments[0]);
  EXPECT_NE(first->arguments[3], second->arguments[3]);
  EXPECT_NE(first->arguments[4], second->arguments[4]);
  const std::string key1 = *first->environment.find("KESTRO_FLASH_KEY");
  const std::string key2 = *second->environment.find("KESTRO_FLASH_KEY");
  EXPECT_NE(key1, key2);
  // The key text differs per launch while the decoded identity is equal, so two keys have to be
  // decoded before they are compared.
  EXPECT_EQ(decode_flash_key(key1).value(), decode_flash_key(key2).value());
}

TEST_F(PlanFixture, WorkingDirectoryKeepsTheStoredPathAndResolutionFailureEndsThePlan) {
  auto g = game(2, "https://auth", std::nullopt);
  // Padding is removed only for finding the executable; the working directory keeps the stored
  // text, spaces included.
  g.settings.install_path = "  " + install.string() + " ";
  const LaunchPlan plan = plan_of(g);
  EXPECT_EQ(plan.working_directory, g.settings.install_path);
  EXPECT_EQ(plan.executable_path, (install / "Vizoz.exe").string());

  // A path of nothing but blanks counts as missing, which is a different error from a folder
  // without an executable.
  g.settings.install_path = " \t";
  auto missing = build_launch_command(g, account(), 1, "s", 1, "i");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), LaunchError(ExecutableResolution{ExecutableError::InstallPathMissing}));
}

TEST_F(PlanFixture, ProcessEnvironmentCarriesNoSecretOfTheLauncher) {
  // The internal secret, the update-signing key and its password the signing report looks for,
  // and the other signing keys, certificates and passwords it documents.
  const char* secrets[] = {"KESTRO_INTERNAL_SECRET",
                           "KESTRO_UPDATE_SIGNING_PRIVATE_KEY",
                           "KESTRO_UPDATE_SIGNING_PRIVATE_KEY_PASSWORD",
                           "APPLE_CERTIFICATE",
                           "APPLE_CERTIFICATE_PASSWORD",
                           "APPLE_PASSWORD",
                           "GPG_PRIVATE_KEY",
                           "GPG_PASSPHRASE"};
  // One marker value serves for every name, so the later search also catches a value that was
  // passed on under another name.
  for (const char* secret : secrets) sandbox.env().set(secret, "do-not-pass");
  // Names, not secrets: what a signing set-up is called, where it timestamps.
  sandbox.env().set("APPLE_TEAM_ID", "team");
  sandbox.env().set("WINDOWS_TIMESTAMP_URL", "https://time");
  // A variable already set in the launcher's own environment must give way to the plan's value:
  // one entry, holding vizoz.
  sandbox.env().set("KESTRO_GAME_UID", "stale-value");
  sandbox.env().set("KESTRO_PLAN_TEST_MARK", "kept");
  const auto env = process_environment(plan_of(game(2, "https://auth", "https://c")));
  // Callers include the "=" in the prefix; without it KESTRO_UPDATE_SIGNING_PRIVATE_KEY would also
  // count the longer name ending in _PASSWORD.
  const auto count = [&](const std::string& prefix) {
    return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  for (const char* secret : secrets) EXPECT_EQ(count(std::string(secret) + "="), 0) << secret;
  for (const auto& entry : env) EXPECT_EQ(entry.find("do-not-pass"), std::string::npos) << entry;
  EXPECT_EQ(count("APPLE_TEAM_ID="), 1);
  EXPECT_EQ(count("WINDOWS_TIMESTAMP_URL="), 1);
  EXPECT_EQ(count("KESTRO_GAME_UID="), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "KESTRO_GAME_UID=vizoz"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "KESTRO_PLAN_TEST_MARK=kept"), env.end());
  EXPECT_EQ(count("DODE_CONFIG_URL="), 1);
}

TEST(LoggedArguments, SessionAndKeyRedacted) {
  EXPECT_EQ(logged_arguments({"--port=1", "--hash=abc", "--flashKey=xyz", "--host=h"}),
            (std::vector<std::string>{"--port=1", "--hash=<redacted>", "--flashKey=<redacted>", "--host=h"}));
}

TEST(RpcSessionRecord, CopiesTheLaunchRecords) {
  catalog::Game g;
  g.uid = "river";
  g.game_id = 3;
  g.auth_url = "https://auth";
  g.status = catalog::GameStatus::UpdateAvailable;
  g.settings.language = "de";
  g.settings.auto_connect_type = 4;
  accounts::Account a;
  a.id = "acc";
  a.username = "u";
  a.game_account_id = "ga";

  // The game token is the account's own token if it has one, else the launcher's JWT, else an
  // empty string; the checks below go through all three.
  RpcSession s = make_rpc_session(g, a, std::string("jwt"), "inst", 9);
  EXPECT_EQ(s.game_token, "jwt");  // the account has no token of its own
  EXPECT_EQ(s.launcher_jwt, "jwt");
  EXPECT_EQ(s.game_account_id, "ga");
  EXPECT_EQ(s.language, "de");
  EXPECT_EQ(s.auto_connect_type, 4);
  EXPECT_TRUE(s.update_available);
  EXPECT_EQ(s.instance_number, 9u);
  EXPECT_EQ(s.game_id, 3u);
  EXPECT_FALSE(s.server_port);

  g.servers.emplace();
  g.servers->insert_or_assign("eu", {"h", 1});
  // Only an entry named "main" supplies the port here: with just "eu" there is none, and adding
  // "main" gives 2222.
  EXPECT_FALSE(make_rpc_session(g, a, std::nullopt, "inst", 9).server_port);
  g.servers->insert_or_assign("main", {"h", 2222});
  EXPECT_EQ(make_rpc_session(g, a, std::nullopt, "inst", 9).server_port, 2222);
  EXPECT_EQ(make_rpc_session(g, a, std::nullopt, "inst", 9).game_token, "");
  a.token = "own";
  EXPECT_EQ(make_rpc_session(g, a, std::string("jwt"), "inst", 9).game_token, "own");
}

}  // namespace
}  // namespace kestro::launch
