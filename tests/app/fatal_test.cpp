/*
 * Checks how the launcher dies on fatal errors: each death test runs its statement in a child
 * process and matches the child's standard error against a pattern, so hooks and handlers
 * installed there never reach the test process. The last test runs in process and checks the
 * thread that builds the application context.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <stdexcept>

#include "core/app/configuration.hpp"
#include "core/app/fatal.hpp"
#include "core/app/run.hpp"
#include "tools/headless_shell.hpp"

namespace kestro::app {
namespace {

class FatalStops : public ::testing::Test {
 protected:
  // This style re-executes the test binary instead of only forking, so a lock held by another
  // thread of the parent cannot hang the child.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void hook_to_stderr(std::string_view message, const std::source_location&) {
  std::fprintf(stderr, "crash report: %.*s\n", static_cast<int>(message.size()), message.data());
}

TEST_F(FatalStops, ReportAfterTheCrashHookThenAbort) {
  EXPECT_DEATH(
      {
        set_crash_report_hook(hook_to_stderr);
        fatal("Failed to create HTTP client");
      },
      "crash report: Failed to create HTTP client\nfatal error at .*fatal_test.cpp:[0-9]+: Failed to create HTTP "
      "client");
}

[[noreturn]] void throw_broken() { throw std::runtime_error("invariant broken"); }
// The exception cannot leave a noexcept function, so std::terminate runs while it is still current
// and the handler can quote its text.
void throws_through_noexcept() noexcept { throw_broken(); }

TEST_F(FatalStops, TerminateGoesThroughTheSameReport) {
  EXPECT_DEATH(
      {
        install_terminate_handler();
        throws_through_noexcept();
      },
      "fatal error at .*: terminate called after an uncaught exception: invariant broken");
}

TEST_F(FatalStops, SetupFailureEndsStartUp) {
  EXPECT_DEATH(
      {
        tools::HeadlessShell shell;
        shell::ShellHooks hooks;
        hooks.setup = []() -> shell::ShellResult { return unexpected(std::string("no state")); };
        shell.run(shell::AppContext{}, hooks);
      },
      "Failed to setup app: no state");
}

TEST_F(FatalStops, ConfigurationThatThrowsEndsStartUp) {
  EXPECT_DEATH(
      build_app_context_on_config_thread([]() -> shell::AppContext { throw std::runtime_error("icon missing"); }),
      "the generated application configuration panicked during creation: icon missing");
}

TEST(ConfigThread, BuildsOnA8MiBStackAndHandsTheAnswerBack) {
  // Stays 0 if the attributes cannot be read, and the size check below then fails.
  std::size_t stack = 0;
  bool other_thread = false;
  const auto caller = pthread_self();
  const shell::AppContext ctx = build_app_context_on_config_thread([&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    other_thread = !pthread_equal(pthread_self(), caller);
    return build_app_context();
  });
  EXPECT_GE(stack, kConfigThreadStack);
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(ctx.identifier, "com.kestro.launcher");
  EXPECT_EQ(ctx.version, "3.2.3");
  // Stops the test here on an empty list, before windows[0] is read.
  ASSERT_EQ(ctx.windows.size(), 1u);
  EXPECT_EQ(ctx.windows[0].label, "main");
}

}  // namespace
}  // namespace kestro::app
