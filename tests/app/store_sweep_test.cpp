#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/build_paths.hpp"
#include "support/run_command.hpp"
#include "support/sandbox.hpp"

namespace kestro::app {
namespace {

namespace fs = std::filesystem;

// The temporaries killed store writes left are gone once a launcher has started, not an hour
// later at each store's next save.
TEST(StartupSweep, RemovesTheTemporariesOfKilledStoreWrites) {
  test::Sandbox sandbox;
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  const fs::path config_fresh = sandbox.config_dir() / ".accounts.json.tmp-0badf00d";
  const fs::path config_other = sandbox.config_dir() / ".play_sessions.json.tmp-12345678";
  const fs::path data_old = sandbox.data_dir() / ".vaziza-cache.json.tmp-abcdef01";
  const fs::path game_old = sandbox.data_dir() / "repositories" / "vizoz" / ".settings.json.tmp-abcdef02";
  // The data folder may be shared with a launcher of another configuration folder.
  const fs::path data_fresh = sandbox.data_dir() / ".news-cache.json.tmp-abcdef03";
  const fs::path kept = sandbox.config_dir() / "notes.tmp-12345678";
  for (const fs::path& p : {config_fresh, config_other, data_old, game_old, data_fresh, kept}) {
    test::write_file(p, "torn");
  }
  fs::last_write_time(data_old, old);
  fs::last_write_time(game_old, old);

  const auto o = test::run_command(sandbox.root(), std::string("'") + test::invoke_path() + "' get_install_path '{}'");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(fs::exists(config_fresh));
  EXPECT_FALSE(fs::exists(config_other));
  EXPECT_FALSE(fs::exists(data_old));
  EXPECT_FALSE(fs::exists(game_old));
  EXPECT_TRUE(fs::exists(data_fresh));
  EXPECT_TRUE(fs::exists(kept));
}

}  // namespace
}  // namespace kestro::app
