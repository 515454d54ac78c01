#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/sandbox.hpp"

namespace kestro::test {
namespace {

// The core's threads read the environment while a test sets variables: a variable added or
// removed meanwhile must neither crash a reader nor hide another variable from it.
TEST(ScopedEnvironment, ChangesAreSafeBesideThreadsThatReadTheEnvironment) {
  ScopedEnv steady;
  steady.set("KESTRO_TEST_STEADY", "here");
  std::atomic<bool> done{false};
  std::atomic<long> missed{0};
  std::thread reader([&] {
    while (!done) {
      const char* v = std::getenv("KESTRO_TEST_STEADY");
      if (!v || std::string(v) != "here") ++missed;
    }
  });
  for (int round = 0; round < 200; ++round) {
    ScopedEnv changes;
    for (int i = 0; i < 40; ++i) changes.set("KESTRO_TEST_ADDED_" + std::to_string(i), std::to_string(round));
    changes.unset("KESTRO_TEST_ADDED_0");
  }
  done = true;
  reader.join();
  EXPECT_EQ(missed, 0);
  EXPECT_EQ(std::getenv("KESTRO_TEST_ADDED_1"), nullptr);
  EXPECT_STREQ(std::getenv("KESTRO_TEST_STEADY"), "here");
}

}  // namespace
}  // namespace kestro::test
