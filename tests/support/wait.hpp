#pragma once

// Waiting in tests for something another thread or process brings about. Every wait is bounded
// by a named limit, a safety net far above what the awaited thing takes on a loaded machine under
// the sanitizers: a test that waits never depends on how fast the machine is, and one whose
// condition never comes fails with the limit's name instead of hanging.

#include <gtest/gtest.h>

#include <functional>

#include "support/wait_limits.hpp"

namespace kestro::test {

// Checks `done` until it holds or `limit` runs out; between two checks it calls `between`, or
// sleeps a few milliseconds when there is none. The result names the limit when it ran out, so
// `ASSERT_TRUE(eventually(...))` says what the test gave up on.
::testing::AssertionResult eventually(const std::function<bool()>& done, const WaitLimit& limit = kInProcessWait,
                                      const std::function<void()>& between = {});

}  // namespace kestro::test
