#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/updater/refused_releases.hpp"
#include "support/sandbox.hpp"

namespace kestro::updater {
namespace {

Release release(std::string version) {
  Release r;
  r.version = std::move(version);
  r.signature = "signature of " + r.version;
  return r;
}

// A refusal too large for the store (the feed's version is not bounded) is not written: the
// store keeps what it held and still loads, rather than being refused at the next read and
// moved aside with every refusal it remembered.
TEST(RefusedReleases, ARefusalTooLargeForTheStoreLeavesTheOthersRemembered) {
  test::Sandbox sandbox;
  const Release kept = release("9.1.0");
  remember_refused(kept, "signature verification failed");
  ASSERT_TRUE(was_refused(kept));
  const Release huge = release("9.2.0-" + std::string(100 * 1024, 'a'));
  remember_refused(huge, "signature verification failed");
  EXPECT_TRUE(was_refused(kept));
  EXPECT_FALSE(was_refused(huge));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.config_dir()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"refused_updates.json"});
}

}  // namespace
}  // namespace kestro::updater
