// What the desktop suites stand on: the virtual display CTest runs them in, and a program's
// output as the tests read it.

#include "desktop/launcher_process.hpp"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>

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

}  // namespace
}  // namespace kestro
