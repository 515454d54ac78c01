// What the desktop suites stand on: a program's output as the tests read it.

#include "desktop/launcher_process.hpp"

#include <sys/wait.h>

#include <chrono>
#include <string>

namespace kestro {
namespace {

TEST(DesktopHarness, TheOutputKeepsWhatTheProgramWroteLast) {
  test::Launcher program("/bin/sh", {"-c", "echo last words"});
  ASSERT_TRUE(program.started());
  // Ended, but left for wait_exit to collect, and nothing has read its output yet.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(program.pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(program.wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_NE(program.output().find("last words"), std::string::npos) << program.output();
}

}  // namespace
}  // namespace kestro
