// Work in a game's folder asked for in the first moments of a launcher, before its game list has
// loaded: the list waits for the index, which may be slow to come; whose folder is whose is told by
// the games' stored records, which are on disk, never by the folder's own records alone.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/install_fixture.hpp"
#include "core/app/command_list.hpp"
#include "core/app/setup.hpp"
#include "core/catalog/game_settings.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/settings/settings_store.hpp"
#include "support/app_harness.hpp"
#include "support/block_on.hpp"
#include "support/fake_content_repository.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"

namespace kestro::catalog::folder_work_at_start_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_install::list_files_in_hash_file;
using test_install::tree_of;

constexpr std::string_view kIndex = R"({"version":1,"name":"main","games":{)"
                                    R"("tide":{"name":"Tide Runner","platforms":{"windows":{"main":"1.0"}}},)"
                                    R"("ember":{"name":"Ember Tales","platforms":{"windows":{"main":"1.0"}}}}})";

// Tide is installed in its folder, which its stored install path names; its version record has
// been edited to name Ember. Each command names Ember and Tide's folder, sent as a launcher starts
// while the index is held back: it answers before the index does, and is refused by Tide's stored
// folder (named as the index an earlier run kept names Tide), with its code; Tide's files stay as
// they were.
TEST(FolderWorkAtStart, AnswersBeforeTheIndexAndStillGoesByTheStoredFolders) {
  struct Case {
    const char* command;
    const char* code;
  };
  const Case cases[] = {
      {"uninstall_game_clean", "UNINSTALL_NOT_GAME_FOLDER"},
      {"uninstall_game", "UNINSTALL_NOT_GAME_FOLDER"},
      {"move_game", "MOVE_NOT_GAME_FOLDER"},
      {"repair_corrupted", "FOLDER_OF_ANOTHER_GAME"},
      {"repair_specific_files", "FOLDER_OF_ANOTHER_GAME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    test::Sandbox sandbox;
    test::FakeContentRepository content;
    test::serve_to_child_launchers(sandbox, content);
    const fs::path games = sandbox.root() / "games";
    const fs::path tide = games / "Tide";
    settings::Settings s = settings::settings_default();
    s.install_path = games;
    ASSERT_TRUE(settings::save_settings_blocking(s));
    fs::create_directories(tide / "data");
    test::write_file(tide / "Tide.exe", "tide's program");
    test::write_file(tide / "data" / "level.dat", "tide's level");
    list_files_in_hash_file(tide);
    test::write_file(tide / ".version.json",
                     R"({"version":"1.0","installedAt":1,"platform":"windows","gameUid":"ember"})");
    GameSettings stored;
    stored.install_path = tide.string();
    ASSERT_TRUE(save_game_settings_now("tide", stored));
    test::write_file(sandbox.data_dir() / "vaziza-cache.json", std::string(kIndex));
    const auto before = tree_of(tide);

    json args = {{"gameUid", "ember"}, {"installPath", tide.string()}};
    if (std::string_view(c.command) == "move_game") {
      args = {{"gameUid", "ember"}, {"fromPath", tide.string()}, {"toPath", (games / "Elsewhere").string()}};
    } else if (std::string_view(c.command) == "repair_specific_files") {
      args["files"] = json::array({json::array({"Tide.exe", std::string(40, 'a'), 14, "hashMismatch"})});
    }

    test::HeldRoute index(content.server(), "GET", "/vaziza.json", test::Reply::json(200, std::string(kIndex)));
    auto launcher = std::make_unique<test::AppHarness>(app::build_command_table());
    ASSERT_TRUE(app::setup_app(launcher->app(), app::SetupCaptures{}));
    const RepoState& repo = *launcher->app().try_state<RepoState>();
    auto answer = launcher->send(c.command, args.dump());
    const bool answered = test::eventually(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, test::kTaskWait);
    const bool index_held = repo.startup_load_pending();
    index.release();
    ASSERT_TRUE(answered) << "no answer while the index was held";
    EXPECT_TRUE(index_held) << "the game list loaded before the answer came";

    const shell::Answer refused = answer.get();
    EXPECT_FALSE(refused.ok) << refused.json;
    EXPECT_NE(refused.json.find("folder of Tide Runner"), std::string::npos) << refused.json;
    const json rejection = json::parse(refused.json, nullptr, false);
    EXPECT_EQ(rejection.is_object() ? rejection.value("code", "") : "(no code)", c.code) << refused.json;
    EXPECT_EQ(tree_of(tide), before);
    EXPECT_FALSE(fs::exists(games / "Elsewhere"));
  }
}

}  // namespace
}  // namespace kestro::catalog::folder_work_at_start_test
