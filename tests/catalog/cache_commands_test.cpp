#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/catalog/game_settings.hpp"
#include "feeds_fixture.hpp"

namespace kestro::catalog::cache_commands_test {
namespace {

namespace fs = std::filesystem;

class ClearCache : public FeedsFixture {
 protected:
  ClearCache() {
    feeds.set_news("vizoz-site", test::Reply::json(200, R"([{"id":1,"title":"Hello","url":"https://n/1"}])"));
    feeds.set_status("vizoz-site", test::Reply::json(200, R"({"status":"online","online":42})"));
  }
  fs::path repositories() const { return sandbox.data_dir() / "repositories"; }
};

// What the launcher fetches again goes (each game's assets and release information, the news
// and status caches, in memory too); what the player chose stays: each game's settings, the
// install folder of its own choosing among them.
TEST_F(ClearCache, RemovesWhatCanBeFetchedAgainAndKeepsEachGamesSettings) {
  ASSERT_TRUE(call("get_game_news_with_cache", "vizoz").ok);
  ASSERT_TRUE(call("get_game_status_with_cache", "vizoz").ok);
  ASSERT_TRUE(fs::exists(sandbox.data_dir() / "news-cache.json"));
  ASSERT_TRUE(fs::exists(sandbox.data_dir() / "server-status-cache.json"));
  GameSettings chosen;
  chosen.install_path = (sandbox.root() / "My Games" / "Vizoz").string();
  chosen.accent_color_override = "#ff8800";
  chosen.auto_update = false;
  ASSERT_TRUE(save_game_settings_now("vizoz", chosen));
  const std::string settings_text = test::read_file(repositories() / "vizoz" / "settings.json");
  test::write_file(repositories() / "vizoz" / "data" / "icon.png", "png");
  test::write_file(repositories() / "vizoz" / "data" / "data.json", "{}");
  // A game with assets only; the index cache, which lists the games offline.
  test::write_file(repositories() / "river" / "data" / "logo.png", "png");
  test::write_file(sandbox.data_dir() / "vaziza-cache.json", "{}");
  // Links where the launcher's folders belong: removed as links, never followed.
  const fs::path outside = sandbox.root() / "outside";
  test::write_file(outside / "photo.jpg", "the player's");
  fs::create_directories(repositories() / "tide");
  fs::create_directory_symlink(outside, repositories() / "tide" / "data");
  fs::create_directory_symlink(outside, repositories() / "grove");

  test::LogCapture logs;
  auto a = app().call("clear_assets_cache", "{}");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(test::read_file(repositories() / "vizoz" / "settings.json"), settings_text);
  EXPECT_FALSE(fs::exists(repositories() / "vizoz" / "data"));
  EXPECT_FALSE(fs::exists(repositories() / "river"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(repositories() / "tide")));
  EXPECT_TRUE(fs::is_symlink(repositories() / "grove"));
  EXPECT_EQ(test::read_file(outside / "photo.jpg"), "the player's");
  EXPECT_FALSE(fs::exists(sandbox.data_dir() / "news-cache.json"));
  EXPECT_FALSE(fs::exists(sandbox.data_dir() / "server-status-cache.json"));
  EXPECT_TRUE(fs::exists(sandbox.data_dir() / "vaziza-cache.json"));
  EXPECT_EQ(call("get_news_cache_metadata", "vizoz").json, "null");
  EXPECT_EQ(call("get_server_status_cache_metadata", "vizoz").json, "null");
  EXPECT_EQ(logs.messages_containing("Cleared the assets cache " + repositories().string()).size(), 1u);

  // Nothing left to clear.
  EXPECT_EQ(app().call("clear_assets_cache", "{}").json, "null");
  EXPECT_EQ(test::read_file(repositories() / "vizoz" / "settings.json"), settings_text);
}

TEST_F(ClearCache, RefusesADataDirectoryItCannotPlace) {
  app();
  // A blank or relative value never names a folder under the working folder by accident: blank
  // is ignored (settings::data_dir), here with no roaming folder to fall back on.
  sandbox.env().set("KESTRO_LAUNCHER_DATA_DIR", " ");
  sandbox.env().unset("XDG_CONFIG_HOME");
  sandbox.env().unset("HOME");
  EXPECT_EQ(app().call("clear_assets_cache", "{}").json, test::quoted("Data directory not found"));
}

}  // namespace
}  // namespace kestro::catalog::cache_commands_test
