/*
 * Runs the kestro-invoke program through the shell and checks its exit status, its answers and its
 * log. One helper builds the shell line, feeds input from a file and gathers both output streams.
 * The cases expect status 0 even when commands answer with errors, 1 for arguments that are not
 * JSON and 2 for wrong usage.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/sandbox.hpp"

namespace kestro {
namespace {

struct Outcome {
  // Stays -1 when the shell cannot be started or does not exit normally.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs kestro-invoke with `args` (shell words) and `input` on its standard input.
Outcome invoke(const test::Sandbox& sandbox, const std::string& args, const std::string& input = "") {
  const auto in = sandbox.root() / "stdin.txt";
  test::write_file(in, input);
  const auto err = sandbox.root() / "stderr.txt";
  // The arguments go in unquoted so that the shell splits them; callers quote JSON themselves.
  // Standard error goes to a file because popen pipes only one stream.
  const std::string cmd = std::string("'") + KESTRO_INVOKE_PATH + "' " + args + " < '" + in.string() + "' 2>'" + err.string() + "'";
  Outcome o;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return o;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) o.out.append(buf, n);
  const int raw = pclose(p);
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.err = test::read_file(err);
  return o;
}

TEST(InvokeTool, StartsLikeTheLauncherAndListsTheManagedStates) {
  test::Sandbox sandbox;
  const Outcome o = invoke(sandbox, "--list");
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("state RestartState\n"), std::string::npos) << o.out;
  // Log lines go to standard error, so standard output holds only the answers.
  EXPECT_NE(o.err.find("Starting Kestro Launcher v3.0.0"), std::string::npos) << o.err;
  EXPECT_EQ(o.out.find("Starting"), std::string::npos);
}

TEST(InvokeTool, CallsFromTheCommandLineOrStandardInput) {
  test::Sandbox sandbox;
  Outcome o = invoke(sandbox, "no_such_command '{}' other '{\"a\":1}'");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "ERR \"Command no_such_command not found\"\nERR \"Command other not found\"\n");

  // Comment and blank lines are skipped, and a name without arguments is accepted here.
  o = invoke(sandbox, "--all-at-once", "# comment\nfirst\n\nsecond {\"x\": [1]}\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "ERR \"Command first not found\"\nERR \"Command second not found\"\n");

  o = invoke(sandbox, "", "broken {\n");
  EXPECT_EQ(o.status, 1);
  // Only the start is compared, since the JSON parser's own message follows.
  EXPECT_EQ(o.out.rfind("ERR \"invalid JSON for broken: ", 0), 0u) << o.out;
}

TEST(InvokeTool, UsageErrors) {
  test::Sandbox sandbox;
  EXPECT_EQ(invoke(sandbox, "only_a_name").status, 2);
  EXPECT_EQ(invoke(sandbox, "--no-such-option").status, 2);
  EXPECT_EQ(invoke(sandbox, "--help").status, 0);
}

}  // namespace
}  // namespace kestro
