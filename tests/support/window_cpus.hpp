#pragma once

// The squeeze of the window tests (docs/testing.md, "The squeeze"): KESTRO_TEST_WINDOW_CPUS, a CPU
// list as taskset takes it ("2,3", "2-3"), pins the launchers the window tests start to those
// CPUs, and with them the web view's processes and the games they start (a child keeps its
// parent's CPUs). Beside busy processes, the page then runs at the pace of a loaded machine while
// the test goes at its own, and a check that counts on the page's pace shows itself.

#include <string>
#include <vector>

namespace kestro::test {

// The CPU list the variable names; empty when it is not set.
std::string window_cpus();

// `argv` as it runs on those CPUs (under taskset, which becomes the program: its process id is
// the program's); unchanged when the variable is not set.
std::vector<std::string> on_window_cpus(std::vector<std::string> argv);

// Pins this process, all its threads and whatever it starts after, to those CPUs: for a test that
// runs the desktop shell, and so the page, in its own process. Does nothing when the variable is
// not set; fails the test when taskset refuses the list.
void pin_to_window_cpus();

}  // namespace kestro::test
