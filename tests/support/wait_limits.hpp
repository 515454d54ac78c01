#pragma once

// The named limits of the tests' waits (see wait.hpp), apart from GoogleTest so that the fixtures'
// own waits can take them as defaults.

#include <chrono>
#include <string_view>

namespace kestro::test {

struct WaitLimit {
  std::string_view name;
  std::chrono::milliseconds limit;
};

// Something in this process: a task on the runtime, a server thread, a state change.
inline constexpr WaitLimit kInProcessWait{"in-process wait", std::chrono::seconds(20)};
// Another process: a child started, exited or wrote a file; a peer connected.
inline constexpr WaitLimit kProcessWait{"process wait", std::chrono::seconds(30)};
// The launcher's window and tray under a virtual display.
inline constexpr WaitLimit kWindowWait{"window wait", std::chrono::seconds(60)};
// Work that walks a folder tree thousands of levels deep (deep_tree.hpp's kDeepChain): a second
// or two in a release build, tens of seconds under the sanitizers on a loaded machine.
inline constexpr WaitLimit kDeepTreeWait{"deep tree walk", std::chrono::seconds(120)};

}  // namespace kestro::test
