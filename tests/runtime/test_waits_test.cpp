// The tests' own waits for a task or a command to end (block_on, AppHarness::call): one that
// outlasts its limit fails the test with the limit's name and is still waited for, so that what
// it uses (the test's objects, declared after the runtime) never goes away under it.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/dispatch/app.hpp"
#include "core/dispatch/command.hpp"
#include "core/runtime/runtime.hpp"
#include "support/app_harness.hpp"
#include "support/block_on.hpp"
#include "support/wait_limits.hpp"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;

// A limit that the work below always outlasts: it takes twenty times as long.
constexpr WaitLimit kTooShort{"limit too short for the work", 10ms};
constexpr auto kWork = 200ms;

// Writes into what the test keeps once the limit has passed.
Task<int> write_late(Runtime& rt, std::shared_ptr<std::string> kept, std::string* text) {
  co_await rt.sleep(kWork);
  *text = "written";  // the test's own object: it must still be there
  co_return static_cast<int>(kept->size());
}

Task<std::string> answer_late(dispatch::App& app) {
  co_await app.runtime().sleep(kWork);
  co_return "late";
}

TEST(TestWaits, ATaskPastItsLimitFailsTheTestAndIsWaitedFor) {
  Runtime rt{{.workers = 1, .blocking_threads = 1}};
  std::string text;
  int answer = 0;
  EXPECT_NONFATAL_FAILURE(
      answer = block_on(rt, write_late(rt, std::make_shared<std::string>("four"), &text), kTooShort),
      "the task's end did not come within the limit too short for the work of 0.01 s");
  EXPECT_EQ(answer, 4);
  EXPECT_EQ(text, "written");
}

TEST(TestWaits, ACommandPastItsLimitFailsTheTestAndIsWaitedFor) {
  dispatch::CommandTable table;
  table.add(dispatch::task_command("answer_late", &answer_late));
  AppHarness h(std::move(table));
  shell::Answer answer;
  EXPECT_NONFATAL_FAILURE(answer = h.call("answer_late", "{}", kTooShort),
                          "the answer of answer_late did not come within the limit too short for the work of 0.01 s");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "\"late\"");
}

}  // namespace
}  // namespace kestro::test
