/*
 * Checks that child processes get the launcher's environment without its secrets, first in the
 * list child_environment returns and then in what a spawned shell really sees. Both tests set
 * their variables through a scoped environment before the list is built or the shell started.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/runtime/runtime.hpp"
#include "platform/child_env.hpp"
#include "platform/process_spawn.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"

namespace kestro::test {
namespace {

TEST(ChildEnvironment, KeepsEverythingButTheLaunchersSecret) {
  ScopedEnv env;
  env.set("KESTRO_INTERNAL_SECRET", "s3cret");
  env.set("KESTRO_INTERNAL_SECRET_HINT", "not a secret");
  env.set("KESTRO_TEST_VISIBLE", "a=b");
  const auto child = platform::child_environment();
  const auto has = [&](const std::string& entry) {
    return std::find(child.begin(), child.end(), entry) != child.end();
  };
  EXPECT_TRUE(has("KESTRO_TEST_VISIBLE=a=b"));
  EXPECT_TRUE(has("KESTRO_INTERNAL_SECRET_HINT=not a secret"));
  // Searches for the value, not the name, so a secret copied into another entry would be caught
  // too.
  for (const auto& entry : child) EXPECT_EQ(entry.find("s3cret"), std::string::npos) << entry;
  EXPECT_TRUE(platform::is_secret_env_var("KESTRO_INTERNAL_SECRET"));
  EXPECT_FALSE(platform::is_secret_env_var("KESTRO_API_URL"));
}

TEST(ChildEnvironment, SpawnedHelpersDoNotSeeTheSecret) {
  Sandbox sandbox;
  sandbox.env().set("KESTRO_INTERNAL_SECRET", "s3cret");
  sandbox.env().set("KESTRO_UPDATE_SIGNING_PRIVATE_KEY", "s3cret key");
  sandbox.env().set("KESTRO_TEST_VISIBLE", "seen");
  Runtime rt(Runtime::Options{1, 1});
  const auto out = sandbox.root() / "env.txt";
  const auto done = sandbox.root() / "done";
  // The arguments after the script become $0 and $1. touch runs only once env has succeeded, so
  // when the second file exists the first is complete.
  ASSERT_TRUE(platform::spawn_detached(rt, "sh", {"-c", "env > \"$0\" && touch \"$1\"", out.string(), done.string()}));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(done); }, kProcessWait));
  const std::string seen = read_file(out);
  EXPECT_NE(seen.find("KESTRO_TEST_VISIBLE=seen"), std::string::npos);
  // Both secrets contain this text, so one search covers them.
  EXPECT_EQ(seen.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace kestro::test
