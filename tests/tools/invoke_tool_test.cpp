#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/run_command.hpp"
#include "support/sandbox.hpp"
#include "support/secret_env.hpp"
#include "support/wait.hpp"

namespace kestro::tools {
namespace {

using Outcome = test::CommandOutcome;

// Runs kestro-invoke with `args` (shell words) and `input` on its standard input.
Outcome invoke(const test::Sandbox& sandbox, const std::string& args, const std::string& input = "") {
  return test::run_command(sandbox.root(), std::string("'") + test::invoke_path() + "' " + args, input);
}

// The output without the start-up load's event, which comes whenever that load ends.
std::string without_game_list_events(const std::string& out) {
  std::string kept;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
    if (!line.starts_with("EVENT games-loaded ") && !line.starts_with("EVENT games-error ")) kept += line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return kept;
}

TEST(InvokeTool, StartsLikeTheLauncherAndLogsToStandardError) {
  test::Sandbox sandbox;
  const Outcome o = invoke(sandbox, "get_install_path '{}'");
  EXPECT_EQ(o.status, 0);
  // Log lines go to standard error, so standard output holds only the answers.
  EXPECT_NE(o.err.find("Starting Kestro Launcher v3.0.0"), std::string::npos) << o.err;
  EXPECT_EQ(o.out.rfind("OK ", 0), 0u) << o.out;
  EXPECT_EQ(o.out.find("Starting"), std::string::npos);
}

TEST(InvokeTool, ListOnlyPrintsTheCommandsAndStates) {
  test::Sandbox sandbox;
  const Outcome o = invoke(sandbox, "--list");
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("command get_games task\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("state TelemetryState\nstate RestartState\n"), std::string::npos) << o.out;
  // No core started: nothing logged, no folder of the launcher made or written.
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(std::filesystem::exists(sandbox.config_dir()));
  EXPECT_FALSE(std::filesystem::exists(sandbox.root() / "logs"));
}

TEST(InvokeTool, CallsFromTheCommandLineOrStandardInput) {
  test::Sandbox sandbox;
  Outcome o = invoke(sandbox, "no_such_command '{}' other '{\"a\":1}'");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "ERR \"Command no_such_command not found\"\nERR \"Command other not found\"\n");

  o = invoke(sandbox, "--all-at-once", "# comment\nfirst\n\nsecond {\"x\": [1]}\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "ERR \"Command first not found\"\nERR \"Command second not found\"\n");

  o = invoke(sandbox, "", "broken {\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out.rfind("ERR \"invalid JSON for broken: ", 0), 0u) << o.out;
}

TEST(InvokeTool, StartOnBootNamesTheLauncherBesideTheTool) {
  test::Sandbox sandbox;
  const auto autostart = sandbox.root() / "autostart";
  sandbox.env().set("KESTRO_LAUNCHER_STARTUP_REGISTRY_KEY", autostart.string());
  sandbox.env().unset("KESTRO_LAUNCHER_STARTUP_EXE");
  const Outcome o = invoke(sandbox, R"(update_settings '{"settings":{"startOnBoot":true}}')");
  ASSERT_EQ(o.out, "OK null\n") << o.err;
  const std::string launcher = (std::filesystem::path(test::invoke_path()).parent_path() / "kestro-launcher").string();
  const std::string entry = test::read_file(autostart / "kestro-launcher.desktop");
  EXPECT_NE(entry.find("\nX-Kestro-Registry-Value=" + launcher + "\n"), std::string::npos) << entry;
}

TEST(InvokeTool, UsageErrorsNameTheirCause) {
  test::Sandbox sandbox;
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"only_a_name", "kestro-invoke: the call only_a_name has no JSON argument (give {} for none)\n"},
      {"--no-such-option get_settings '{}'", "kestro-invoke: unknown option '--no-such-option'\n"},
      {"-x", "kestro-invoke: unknown option '-x'\n"},
      {"--wait", "kestro-invoke: option --wait needs a value\n"},
      {"--timeout soon", "kestro-invoke: option --timeout needs a number of seconds, not 'soon'\n"},
      {"--timeout -1", "kestro-invoke: option --timeout needs a number of seconds, not '-1'\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = invoke(sandbox, c.args);
    EXPECT_EQ(o.status, 2) << c.args;
    EXPECT_EQ(o.err.rfind(c.message, 0), 0u) << c.args << "\n" << o.err;
    EXPECT_EQ(o.out, "") << c.args;
  }
  const Outcome help = invoke(sandbox, "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--wait NAME"), std::string::npos) << help.out;
}

// Options end at the first name (or at `--`): what follows is calls, even when it looks like an
// option, so a negative number given as an argument does not drop the batch.
TEST(InvokeTool, OptionsAreReadOnlyBeforeTheFirstCall) {
  test::Sandbox sandbox;
  Outcome o = invoke(sandbox, "nope -1 --events '{}'");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "ERR \"Command nope not found\"\nERR \"Command --events not found\"\n");

  o = invoke(sandbox, "--events -- --list '{}'");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(without_game_list_events(o.out), "ERR \"Command --list not found\"\n");
}

constexpr const char* kEmit = "'plugin:event|emit'";

// Every event is a line of its own, where it was emitted among the answers.
TEST(InvokeTool, EventsArePrintedAmongTheAnswers) {
  test::Sandbox sandbox;
  const std::string calls = std::string(kEmit) + R"( '{"event":"first","payload":{"n":[1,2]}}' nope '{}' )" + kEmit +
                            R"( '{"event":"second"}')";
  Outcome o = invoke(sandbox, "--events " + calls);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(without_game_list_events(o.out),
            "EVENT first {\"n\":[1,2]}\nOK null\n"
            "ERR \"Command nope not found\"\n"
            "EVENT second null\nOK null\n");

  o = invoke(sandbox, calls);
  EXPECT_EQ(o.out, "OK null\nERR \"Command nope not found\"\nOK null\n") << "events are printed only when asked for";
}

TEST(InvokeTool, WaitNeedsOneEventPerWaitAndEndsWithStatus3WhenTimeRunsOut) {
  test::Sandbox sandbox;
  const std::string two = std::string(kEmit) + R"( '{"event":"done"}' )" + kEmit + R"( '{"event":"done"}')";
  Outcome o = invoke(sandbox, "--wait done --wait done " + two);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "OK null\nOK null\n");

  o = invoke(sandbox,
             "--wait done --wait done --wait other --timeout 0.2 " + std::string(kEmit) + R"( '{"event":"done"}')");
  EXPECT_EQ(o.status, 3);
  EXPECT_NE(o.err.find("kestro-invoke: timed out waiting for done (1 of 2 events)\n"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("kestro-invoke: timed out waiting for other (0 of 1 events)\n"), std::string::npos) << o.err;
}

// The launcher's secrets in its environment: kestro-invoke takes them out of its own at start, so
// that neither a process it starts nor a reader of /proc/<pid>/environ (any process of the user)
// finds them, while the signing report still says which of them were set.
TEST(InvokeTool, TakesTheSecretsOutOfItsEnvironmentAndStillReportsThem) {
  test::Sandbox sandbox;
  test::set_launcher_secrets(sandbox.env());
  // The file browser it starts for open_folder writes down the environment it was given.
  const std::filesystem::path bin = sandbox.root() / "bin";
  test::write_file(bin / "xdg-open", "#!/bin/sh\nenv > \"$OPENED.tmp\" && mv \"$OPENED.tmp\" \"$OPENED\"\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::filesystem::path opened = sandbox.root() / "opened-env";
  sandbox.env().set("OPENED", opened.string());
  sandbox.env().set("PATH", bin.string() + ":/usr/bin:/bin");
  const std::filesystem::path games = sandbox.root() / "local" / "Kestro";  // the default install folder
  std::filesystem::create_directories(games);

  test::ChildProcess invoke({test::invoke_path()});
  invoke.write_stdin("get_signing_status\ncheck_signing_env_var {\"name\":\"GPG_PASSPHRASE\"}\nopen_folder " +
                     nlohmann::json{{"path", games.string()}}.dump() + "\n");
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(opened); }, test::kProcessWait));
  // Still running, waiting for more input.
  const std::string own = test::read_file("/proc/" + std::to_string(invoke.pid()) + "/environ");
  invoke.close_stdin();
  const auto [out, status] = invoke.wait();
  EXPECT_EQ(status, 0);
  const std::string child = test::read_file(opened);

  test::expect_no_secrets(own, "its own environment");
  test::expect_no_secrets(child, "the environment of the process it started");
  const auto signing = nlohmann::json::parse(out.substr(3, out.find('\n') - 3));
  EXPECT_EQ(signing["missingEnvVars"], nlohmann::json::array()) << out;
  EXPECT_EQ(out.substr(out.find('\n') + 1), "OK true\nOK null\n");
}

// The programs link the core as a shared library (the demo network only through the fixtures'
// library), found by a run path relative to their own folder: a copy elsewhere with the libraries
// beside it runs on them, not on the build folder's, which may be gone (another machine, a clean
// build).
TEST(InvokeTool, ACopyElsewhereRunsOnTheLibrariesBesideIt) {
  // The libraries, by their places in the build folder.
  const struct {
    std::filesystem::path program;
    std::vector<std::filesystem::path> libraries;
  } cases[] = {
      {test::invoke_path(), {"src/libkestro_core_shared.so"}},
      {test::demo_network_path(), {"src/libkestro_core_shared.so", "tests/libkestro_test_shared.so"}},
  };
  const std::filesystem::path build = std::filesystem::path(test::invoke_path()).parent_path().parent_path();
  test::Sandbox sandbox;
  sandbox.env().unset("LD_LIBRARY_PATH");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.filename());
    const std::filesystem::path elsewhere = sandbox.root() / c.program.filename().concat(".copy");
    std::filesystem::create_directories(elsewhere);
    std::filesystem::copy_file(c.program, elsewhere / c.program.filename());
    for (const auto& library : c.libraries) std::filesystem::copy_file(build / library, elsewhere / library.filename());
    const std::string copy = "'" + (elsewhere / c.program.filename()).string() + "'";
    // The loader tells which file it maps for each library, without running the program.
    const Outcome traced = test::run_command(sandbox.root(), "LD_TRACE_LOADED_OBJECTS=1 " + copy);
    EXPECT_EQ(traced.status, 0) << traced.err;
    for (const auto& library : c.libraries) {
      const std::string name = library.filename().string();
      EXPECT_NE(traced.out.find(name + " => " + (elsewhere / name).string() + " ("), std::string::npos) << name << "\n"
                                                                                                        << traced.out;
    }
    const Outcome help = test::run_command(sandbox.root(), copy + " --help");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find(c.program.filename().string()), std::string::npos) << help.out;
  }
}

}  // namespace
}  // namespace kestro::tools
