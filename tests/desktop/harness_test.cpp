// What the desktop suites stand on: the virtual display CTest runs them in, and a program's
// output as the tests read it.

#include "desktop/launcher_process.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/sandbox.hpp"

namespace kestro {
namespace {

// A display that resets once its last client has left refuses the connections made meanwhile, so
// a test that opened the display just after the one before it closed it would fail.
TEST(DesktopHarness, TheDisplayTakesAConnectionRightAfterItsLastClientLeft) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr)
      << "run this suite in a virtual display (as CTest does, tests/support/with_display.sh)";
  for (int i = 0; i < 200; ++i) {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr) << "connection " << i;
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }
}

TEST(DesktopHarness, TheOutputKeepsWhatTheProgramWroteLast) {
  test::Launcher program("/bin/sh", {"-c", "echo last words"});
  ASSERT_TRUE(program.started());
  // Ended, but left for wait_exit to collect, and nothing has read its output yet.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(program.pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(program.wait_exit(test::kProcessWait.limit), 0);
  EXPECT_NE(program.output().find("last words"), std::string::npos) << program.output();
}

// A line the program wrote in two writes, the test looking between them: what a wait sees holds
// the lines that have ended, never the start of one, so that a look at what follows a text (a
// figure, a word) never takes a cut one for the whole.
TEST(DesktopHarness, TheOutputHoldsWholeLinesOnly) {
  test::Sandbox sandbox;
  const std::filesystem::path go_on = sandbox.root() / "go-on";
  ASSERT_EQ(::mkfifo(go_on.c_str(), 0600), 0);
  // The first write ends one line and starts the next; the program then waits for the test.
  test::Launcher program(
      "/bin/sh", {"-c", "printf 'button at 12 30\\nbutton at 12'; read x < \"$0\"; printf '3 45\\n'", go_on.string()});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_text("button at 12 30\n")) << program.output();
  EXPECT_EQ(program.output(), "button at 12 30\n");
  { std::ofstream(go_on) << "\n"; }
  EXPECT_EQ(program.wait_exit(test::kProcessWait.limit), 0);
  EXPECT_EQ(program.output(), "button at 12 30\nbutton at 123 45\n");
}

}  // namespace
}  // namespace kestro
