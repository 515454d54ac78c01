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

// Something in this process the test looks for: a task's step, a server thread, a state change.
inline constexpr WaitLimit kInProcessWait{"in-process wait", std::chrono::seconds(20)};
// Another process: a child started, exited or wrote a file; a peer connected.
inline constexpr WaitLimit kProcessWait{"process wait", std::chrono::seconds(30)};
// A task or a command run to its end by the test (block_on, AppHarness::call): a few steps in
// this process, with the small files they write.
inline constexpr WaitLimit kTaskWait{"task wait", std::chrono::seconds(60)};
// The launcher's window and tray under a virtual display.
inline constexpr WaitLimit kWindowWait{"window wait", std::chrono::seconds(60)};
// Work that walks a folder tree thousands of levels deep (deep_tree.hpp's kDeepChain): a second
// or two in a release build, tens of seconds under the sanitizers on a loaded machine.
inline constexpr WaitLimit kDeepTreeWait{"deep tree walk", std::chrono::seconds(120)};
// A store of tens of megabytes written whole (every character escaped, fsync) and read back, as
// a full activity log of the longest texts is: a second or two in a release build, tens of
// seconds under the sanitizers on a loaded machine.
inline constexpr WaitLimit kBigStoreWait{"big store", std::chrono::seconds(240)};

}  // namespace kestro::test
