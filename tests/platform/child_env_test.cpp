#include <gtest/gtest.h>

#include <algorithm>

#include "platform/child_env.hpp"
#include "support/sandbox.hpp"

namespace kestro::test {
namespace {

TEST(ChildEnvironment, KeepsEverythingButTheLaunchersSecret) {
  ScopedEnv env;
  env.set("KESTRO_INTERNAL_SECRET", "s3cret");
  env.set("KESTRO_INTERNAL_SECRET_HINT", "not a secret");
  env.set("KESTRO_TEST_VISIBLE", "a=b");
  const auto child = platform::child_environment();
  const auto has = [&](const std::string& entry) { return std::find(child.begin(), child.end(), entry) != child.end(); };
  EXPECT_TRUE(has("KESTRO_TEST_VISIBLE=a=b"));
  EXPECT_TRUE(has("KESTRO_INTERNAL_SECRET_HINT=not a secret"));
  for (const auto& entry : child) EXPECT_EQ(entry.find("s3cret"), std::string::npos) << entry;
  EXPECT_TRUE(platform::is_secret_env_var("KESTRO_INTERNAL_SECRET"));
  EXPECT_FALSE(platform::is_secret_env_var("KESTRO_API_URL"));
}

}  // namespace
}  // namespace kestro::test
