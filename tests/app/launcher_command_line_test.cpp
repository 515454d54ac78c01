// The desktop executable's command line, run as a user would and without a display: help and
// version print and end, a wrong option is named, and with no screen to open the window on the
// launcher says so in one line and ends with status 1 instead of crashing.

#include <gtest/gtest.h>

#include <string>

#include "support/build_paths.hpp"
#include "support/run_command.hpp"
#include "support/sandbox.hpp"

namespace kestro::app {
namespace {

test::CommandOutcome launch(test::Sandbox& sandbox, const std::string& args) {
  sandbox.env().unset("DISPLAY");
  sandbox.env().unset("WAYLAND_DISPLAY");
  return test::run_command(sandbox.root(), std::string("'") + test::launcher_path() + "' " + args);
}

TEST(LauncherCommandLine, HelpAndVersionPrintAndEnd) {
  test::Sandbox sandbox;
  const struct {
    const char* args;
    const char* out;
  } cases[] = {
      {"--help", "usage: kestro-launcher [--help | --version]"},
      {"-h", "usage: kestro-launcher [--help | --version]"},
      {"--version", "Kestro Launcher 3.2.3\n"},
      {"kestro://game/42 --version", "Kestro Launcher 3.2.3\n"},
  };
  for (const auto& c : cases) {
    const auto o = launch(sandbox, c.args);
    EXPECT_EQ(o.status, 0) << c.args << "\n" << o.err;
    EXPECT_EQ(o.out.rfind(c.out, 0), 0u) << c.args << "\n" << o.out;
    EXPECT_EQ(o.err, "") << c.args;
  }
  EXPECT_FALSE(std::filesystem::exists(sandbox.root() / "logs")) << "nothing started: not even the log";
}

TEST(LauncherCommandLine, AnUnknownOptionIsNamedWithStatus2) {
  test::Sandbox sandbox;
  for (const char* option : {"--bogus", "-x", "--help-me"}) {
    const auto o = launch(sandbox, std::string("kestro://game/42 ") + option);
    EXPECT_EQ(o.status, 2) << option;
    EXPECT_EQ(o.err.rfind(std::string("kestro-launcher: unknown option '") + option + "'\n", 0), 0u) << o.err;
    EXPECT_EQ(o.out, "") << option;
  }
}

TEST(LauncherCommandLine, WithoutADisplayItSaysSoAndEndsWithStatus1) {
  test::Sandbox sandbox;
  // Arguments that are not options, and anything after --, are the launcher's to ignore.
  for (const char* args : {"", "kestro://game/42 -- --bogus"}) {
    const auto o = launch(sandbox, args);
    EXPECT_EQ(o.status, 1) << args << "\n" << o.out << o.err;
    EXPECT_EQ(o.err, "kestro-launcher: no display to show the window on (Cannot open display)\n") << args;
  }
}

}  // namespace
}  // namespace kestro::app
