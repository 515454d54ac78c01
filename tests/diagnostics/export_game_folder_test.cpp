#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/catalog/folder_gate.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/dispatch/refusal_codes.hpp"
#include "core/gamefiles/download_manager.hpp"
#include "core/settings/settings.hpp"
#include "core/settings/settings_store.hpp"
#include "support/app_harness.hpp"
#include "support/fake_content_repository.hpp"
#include "support/sandbox.hpp"
#include "support/trust_test_ca.hpp"
#include "support/wait.hpp"

namespace kestro::diagnostics::export_game_folder_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every entry below a folder with the start of its content ("/" for a folder), by its path
// relative to the folder.
std::map<std::string, std::string> contents_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out[fs::relative(entry.path(), root).string()] =
        entry.is_regular_file() ? test::read_file(entry.path()).substr(0, 40) : "/";
  }
  return out;
}

// A game's folder that holds no install records yet: its first download under way (the folder
// claimed at the gate, the game's install path stored), a folder the gate holds for a game's
// work, and a listed game's stored folder. The export guard knows them only from the catalogue.
class ExportIntoGameFolder : public ::testing::Test {
 protected:
  ExportIntoGameFolder() {
    test::serve_in_process(sandbox, content);
    settings::Settings s = settings::settings_default();
    s.install_path = games_root;
    EXPECT_TRUE(settings::save_settings_blocking(s).has_value());
    fs::create_directories(games_root);
    harness = std::make_unique<test::AppHarness>();
  }
  catalog::RepoState& repo() { return *harness->app().try_state<catalog::RepoState>(); }
  gamefiles::DownloadManager& downloads() { return *harness->app().try_state<gamefiles::DownloadManager>(); }
  void list_game(const std::string& uid, const fs::path& stored = {}) {
    catalog::Game g;
    g.uid = uid;
    g.name = uid;
    g.version = "1.0";
    g.settings.install_path = stored.string();
    auto listed = repo().games();
    listed.push_back(std::move(g));
    repo().replace_games(std::move(listed));
  }
  shell::Answer call(const std::string& name, const json& args) { return harness->call(name, args.dump()); }
  // The two exports a player aims at a file or a folder (the bundle writes its own name inside a
  // folder), each answered with the refusal's code or "written".
  std::vector<std::string> export_codes(const fs::path& file, const fs::path& folder) {
    std::vector<std::string> codes;
    for (const auto& [command, args] :
         {std::pair<std::string, json>{"export_config_to_file",
                                       {{"destination", file.string()}, {"redactSensitive", true}}},
          std::pair<std::string, json>{"generate_diagnostic_file", {{"destination", folder.string()}}}}) {
      const auto a = call(command, args);
      const json answer = json::parse(a.json);
      codes.push_back(a.ok ? "written" : answer.is_object() ? answer.value("code", a.json) : a.json);
    }
    return codes;
  }

  test::Sandbox sandbox;
  test::TrustTestCa trust;
  test::FakeContentRepository content{test::LoopbackServer::Tls::On};
  fs::path games_root = sandbox.root() / "games";
  std::unique_ptr<test::AppHarness> harness;
};

const std::vector<std::string> kRefused = {"EXPORT_INTO_GAME_FOLDER", "EXPORT_INTO_GAME_FOLDER"};

TEST_F(ExportIntoGameFolder, NoExportLandsInAGameFolderBeforeItsRecordsAreWritten) {
  // A first download whose readme lands at once while its big file comes slowly.
  list_game("ember");
  test::ReleaseBuilder release(content, "ember");
  release.file("base", "data/readme.txt", "the game's readme");
  const std::string big = test::pattern_bytes(0, 4 << 20);
  const std::string big_hash = content.add_object("ember", big, test::ObjectFaults{.bytes_per_second = 128 << 10});
  json manifest = json::parse(release.manifest_json());
  manifest["base"]["files"]["big.bin"] = {{"hash", big_hash}, {"size", big.size()}};
  content.add_manifest("ember", "windows", "1.0", manifest.dump());
  const fs::path ember = games_root / "Ember";
  ASSERT_TRUE(call("download_game", {{"gameUid", "ember"}, {"installPath", ember.string()}}).ok);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(ember / "data" / "readme.txt"); }));
  ASSERT_FALSE(fs::exists(ember / ".hashes.json"));
  ASSERT_FALSE(fs::exists(ember / ".version.json"));

  const auto before = contents_below(ember);
  EXPECT_EQ(export_codes(ember / "data" / "readme.txt", ember), kRefused);
  // Below it, in a folder of its own and in folders the export would make.
  EXPECT_EQ(export_codes(ember / "data" / "notes.json", ember / "data"), kRefused);
  EXPECT_EQ(export_codes(ember / "new" / "deeper" / "notes.json", ember / "new" / "bundle"), kRefused);
  EXPECT_EQ(contents_below(ember), before) << "nothing written, no folder made";
  EXPECT_EQ(test::read_file(ember / "data" / "readme.txt"), "the game's readme");

  ASSERT_TRUE(call("cancel_download", {{"gameUid", "ember"}}).ok);
  ASSERT_TRUE(test::eventually(
      [&] { return !downloads().read_active([](const auto& active) { return active.contains("ember"); }); }));
}

TEST_F(ExportIntoGameFolder, TheGatesClaimsAndTheStoredFoldersAreGameFolders) {
  // A folder claimed for a game's work, as long as the claim lasts.
  const fs::path claimed = games_root / "Claimed";
  fs::create_directories(claimed);
  {
    auto folder =
        repo().folder_gate().claim(repo(), settings::load_settings_or_default(), "tide", claimed, claimed.string(),
                                   catalog::FolderWork::Install, {dispatch::codes::kUninstallNotGameFolder});
    ASSERT_TRUE(folder);
    EXPECT_EQ(export_codes(claimed / "notes.json", claimed), kRefused);
  }
  EXPECT_EQ(export_codes(claimed / "notes.json", claimed), (std::vector<std::string>{"written", "written"}));

  // A move's destination, claimed while the copy is made beside it under another name, and a listed
  // game's stored folder that is gone: neither is made by an export, nor a file put in its place,
  // or the move's last rename and the game's next install would meet it.
  const fs::path destination = games_root / "New", gone = games_root / "Gone";
  list_game("moss", gone);
  {
    auto folder = repo().folder_gate().claim(repo(), settings::load_settings_or_default(), "tide", destination,
                                             destination.string(), catalog::FolderWork::MoveInto,
                                             {dispatch::codes::kUninstallNotGameFolder});
    ASSERT_TRUE(folder);
    for (const fs::path& missing : {destination, gone}) {
      EXPECT_EQ(export_codes(missing, missing), kRefused) << missing;
      EXPECT_EQ(export_codes(missing / "notes.json", missing / "deeper"), kRefused) << missing;
      EXPECT_FALSE(fs::exists(missing)) << missing;
    }
  }
  EXPECT_EQ(export_codes(destination / "notes.json", destination), (std::vector<std::string>{"written", "written"}));
  fs::remove_all(destination);

  // A listed game's stored folder with no records (a download cut off before it wrote them), also
  // reached through a link.
  const fs::path stored = games_root / "Grove";
  fs::create_directories(stored / "data");
  test::write_file(stored / "data" / "part.bin", "part of a download");
  list_game("grove", stored);
  list_game("dune");
  fs::create_directory_symlink(stored, sandbox.root() / "link-to-grove");
  const auto before = contents_below(stored);
  EXPECT_EQ(export_codes(stored / "data" / "part.bin", stored), kRefused);
  EXPECT_EQ(export_codes(sandbox.root() / "link-to-grove" / "notes.json", sandbox.root() / "link-to-grove" / "data"),
            kRefused);
  EXPECT_EQ(contents_below(stored), before);
  const auto refused =
      call("export_config_to_file", {{"destination", (stored / "notes.json").string()}, {"redactSensitive", true}});
  EXPECT_EQ(json::parse(refused.json).value("message", ""), "Cannot export to " + (stored / "notes.json").string() +
                                                                ": it is inside the game folder " + stored.string());

  // Beside the games' folders the exports go.
  EXPECT_EQ(export_codes(games_root / "notes.json", games_root), (std::vector<std::string>{"written", "written"}));
}

}  // namespace
}  // namespace kestro::diagnostics::export_game_folder_test
