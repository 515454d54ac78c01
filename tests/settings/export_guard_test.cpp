#include "core/settings/export_guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/sandbox.hpp"

namespace kestro::settings::export_guard_test {
namespace {

namespace fs = std::filesystem;

// What opening an export's destination answers: "opened", a refusal's code, or the failure's text.
std::string opened(const Expected<ExportTarget, ExportError>& target) {
  if (target) return "opened";
  if (const auto* refused = std::get_if<dispatch::Rejection>(&target.error())) return refused->code;
  return std::get<ExportFailure>(target.error()).error.text();
}

// The folder that was checked is the folder written into: a link on the way turned toward the
// configuration folder between the check and the write leads the write nowhere else.
TEST(ExportGuard, WritesIntoTheFolderItChecked) {
  test::Sandbox sandbox;
  const fs::path mine = sandbox.root() / "mine", link = sandbox.root() / "link";
  fs::create_directories(mine);
  test::write_file(sandbox.config_dir() / "settings.json", "{}");
  fs::create_directory_symlink(mine, link);

  auto target = open_export_target(link / "settings.json");
  ASSERT_EQ(opened(target), "opened");
  fs::remove(link);
  fs::create_directory_symlink(sandbox.config_dir(), link);
  ASSERT_TRUE(target->write("the export"));

  EXPECT_EQ(test::read_file(mine / "settings.json"), "the export");
  EXPECT_EQ(test::read_file(sandbox.config_dir() / "settings.json"), "{}");
  EXPECT_EQ(target->path(), link / "settings.json") << "answered as the user named it";
}

// What stands at the file's own name: a link there is replaced by the export, never written
// through; a name that is, or leads to, one of the launcher's files, under any name, is refused;
// one that is no regular file is refused when written.
TEST(ExportGuard, TheNameItselfIsNeverWrittenThrough) {
  test::Sandbox sandbox;
  const fs::path autostart = sandbox.root() / "autostart";
  sandbox.env().set("KESTRO_LAUNCHER_STARTUP_REGISTRY_KEY", autostart.string());
  const fs::path entry = autostart / "kestro-launcher.desktop";
  test::write_file(entry, "[Desktop Entry]\n");
  const fs::path mine = sandbox.root() / "mine";
  test::write_file(mine / "elsewhere.json", "the player's file");
  fs::create_symlink(mine / "elsewhere.json", mine / "to-elsewhere.json");
  fs::create_symlink(entry, mine / "to-entry.desktop");
  fs::create_hard_link(entry, mine / "same-entry.desktop");
  fs::create_symlink("/dev/null", mine / "to-null");

  auto through = open_export_target(mine / "to-elsewhere.json");
  ASSERT_EQ(opened(through), "opened");
  ASSERT_TRUE(through->write("the export"));
  EXPECT_FALSE(fs::is_symlink(mine / "to-elsewhere.json")) << "the link is replaced by the file";
  EXPECT_EQ(test::read_file(mine / "to-elsewhere.json"), "the export");
  EXPECT_EQ(test::read_file(mine / "elsewhere.json"), "the player's file");

  for (const fs::path& name : {entry, mine / "to-entry.desktop", mine / "same-entry.desktop"}) {
    EXPECT_EQ(opened(open_export_target(name)), "EXPORT_INTO_LAUNCHER_FOLDER") << name;
  }
  EXPECT_EQ(test::read_file(entry), "[Desktop Entry]\n");
  // Beside the launcher's entry, among other programs' entries, an export goes.
  EXPECT_EQ(opened(open_export_target(autostart / "other.desktop")), "opened");

  auto null = open_export_target(mine / "to-null");
  ASSERT_EQ(opened(null), "opened");
  const auto written = null->write("x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().error.text(), "Export target is not a regular file: " + (mine / "to-null").string());
  EXPECT_TRUE(fs::is_symlink(mine / "to-null"));
}

// The folders the stores are written into are the ones guarded, however their variables spell
// them: a blank data folder is the roaming default (never the working folder), a relative folder
// is the one of that name in the working folder.
TEST(ExportGuard, TheFoldersInUseAreGuardedHoweverTheirVariablesSpellThem) {
  test::Sandbox sandbox;
  const fs::path root = sandbox.root();
  struct Case {
    const char* variable;
    std::string value;
    fs::path used;  // where the launcher keeps its files then
  };
  const Case cases[] = {
      {"KESTRO_LAUNCHER_DATA_DIR", "", root / "roaming" / "com.kestro.launcher"},
      {"KESTRO_LAUNCHER_DATA_DIR", " \t ", root / "roaming" / "com.kestro.launcher"},
      {"KESTRO_LAUNCHER_DATA_DIR", "relative-data", root / "relative-data"},
      {"KESTRO_LAUNCHER_DATA_DIR", " relative data ", root / "relative data"},
      {"KESTRO_LAUNCHER_DATA_DIR", " " + (root / "absolute").string() + " ", root / "absolute"},
      {"KESTRO_LAUNCHER_CONFIG_DIR", "relative-config", root / "relative-config"},
      {"KESTRO_LOG_DIR", "relative-logs", root / "relative-logs"},
  };
  const fs::path started_in = fs::current_path();
  fs::current_path(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "='" + c.value + "'");
    const std::string kept = std::getenv(c.variable) ? std::getenv(c.variable) : "";
    sandbox.env().set(c.variable, c.value);
    const fs::path store = c.used / "repositories" / "ember" / "settings.json";
    test::write_file(store, R"({"installPath":"/games/Ember"})");
    EXPECT_EQ(opened(open_export_target(store)), "EXPORT_INTO_LAUNCHER_FOLDER");
    EXPECT_EQ(opened(open_export_target(c.used / "new" / "x.json", {.make_folders = true, .name_in_folder = {}})),
              "EXPORT_INTO_LAUNCHER_FOLDER");
    EXPECT_EQ(test::read_file(store), R"({"installPath":"/games/Ember"})");
    EXPECT_FALSE(fs::exists(c.used / "new"));
    // The working folder itself is no folder of the launcher's.
    EXPECT_EQ(opened(open_export_target(root / "x.json")), "opened");
    sandbox.env().set(c.variable, kept);
  }
  fs::current_path(started_in);
}

// The game folders the catalogue names, which hold no records yet. One that is there (a first
// download under way) is refused by identity: the folder, a folder inside it (made by the export
// or there) and the folder named as the file itself, through a link too. One not made yet (a
// move's destination while its copy is made under another name, a stored folder gone) is refused
// where it would be made: no folder that is it or leads to it is made, and no file takes its name.
// A folder beside them is no game's; a source whose catalogue is gone names none.
TEST(ExportGuard, TheCataloguesGameFoldersAreRefusedThereOrNotYet) {
  test::Sandbox sandbox;
  const fs::path games = sandbox.root() / "games", game = games / "Ember";
  const fs::path destination = games / "New", stored = games / "Gone" / "Deeper";
  fs::create_directories(game / "data");
  fs::create_directory_symlink(game, sandbox.root() / "link");
  fs::create_directory_symlink(games, sandbox.root() / "link-games");
  auto catalogue = std::make_shared<int>(0);
  add_game_folders_source(
      [alive = std::weak_ptr<int>(catalogue),
       named = std::vector<fs::path>{game, destination, stored}]() -> std::optional<std::vector<fs::path>> {
        if (alive.expired()) return std::nullopt;
        return named;
      });
  const ExportTargetOptions make{.make_folders = true, .name_in_folder = {}};
  const ExportTargetOptions bundle{.make_folders = true, .name_in_folder = "bundle.zip"};
  const struct {
    fs::path destination;
    ExportTargetOptions options;
    fs::path game;  // the folder the refusal names
  } refused[] = {
      {game / "x.json", {}, game},
      {game / "data" / "x.json", {}, game},
      {game / "new" / "deeper" / "x.json", make, game},
      {sandbox.root() / "link" / "data" / "x.json", {}, game},
      {game, {.name_in_folder = "bundle.zip"}, game},
      {games / "Ember", {}, game},
      {destination, bundle, destination},
      {destination / "x.json", make, destination},
      {destination / "deeper" / "x.json", make, destination},
      {sandbox.root() / "link-games" / "New" / "x.json", make, destination},
      {games / "Gone" / "x.json", make, stored},
      {games / "Gone", bundle, stored},
  };
  for (const auto& c : refused) {
    const auto target = open_export_target(c.destination, c.options);
    EXPECT_EQ(opened(target), "EXPORT_INTO_GAME_FOLDER") << c.destination;
    if (!target) {
      EXPECT_EQ(std::get<dispatch::Rejection>(target.error()).message,
                "Cannot export to " + c.destination.string() + ": it is inside the game folder " + c.game.string());
    }
  }
  EXPECT_FALSE(fs::exists(game / "new"));
  EXPECT_FALSE(fs::exists(destination)) << "the move's last rename still finds its place free";
  EXPECT_FALSE(fs::exists(games / "Gone"));
  EXPECT_EQ(opened(open_export_target(games / "x.json")), "opened");
  EXPECT_EQ(opened(open_export_target(games / "Newer" / "x.json", make)), "opened");
  catalogue.reset();
  EXPECT_EQ(opened(open_export_target(game / "x.json")), "opened");
  EXPECT_EQ(opened(open_export_target(destination / "x.json", make)), "opened");
}

// What every export answers when nothing was written: a refusal as it is; a failure as
// EXPORT_FAILED naming what the system met and the file it stopped, the destination as given while
// it was opened, the file inside it once written there, for the page to word in the player's
// language. A failure the page has no words for names neither.
TEST(ExportGuard, AFailureIsAnsweredWithWhatItMetAndTheFile) {
  test::Sandbox sandbox;
  const fs::path mine = sandbox.root() / "mine", missing = sandbox.root() / "missing";
  fs::create_directories(mine / "folder.json");
  fs::create_directories(mine / "bundles" / "bundle.json");
  ASSERT_EQ(::mkfifo((mine / "pipe.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((mine / "bundles" / "pipe.json").c_str(), 0600), 0);
  test::write_file(sandbox.config_dir() / "settings.json", "{}");
  using Params = std::map<std::string, std::string>;
  const struct {
    fs::path destination;
    ExportTargetOptions options;
    std::string code;
    Params params;
  } cases[] = {
      {missing / "x.json", {}, "EXPORT_FAILED", {{"variant", "missing"}, {"path", (missing / "x.json").string()}}},
      {mine / "pipe.json", {}, "EXPORT_FAILED", {{"variant", "exists"}, {"path", (mine / "pipe.json").string()}}},
      {mine / "folder.json", {}, "EXPORT_FAILED", {{"variant", "isFolder"}, {"path", (mine / "folder.json").string()}}},
      {mine / "bundles",
       {.name_in_folder = "bundle.json"},
       "EXPORT_FAILED",
       {{"variant", "isFolder"}, {"path", (mine / "bundles" / "bundle.json").string()}}},
      {mine / "bundles" / "pipe.json",
       {.name_in_folder = "bundle.json"},
       "EXPORT_FAILED",
       {{"variant", "exists"}, {"path", (mine / "bundles" / "pipe.json").string()}}},
      {"relative.json", {}, "EXPORT_FAILED", {}},
      {sandbox.config_dir() / "settings.json", {}, "EXPORT_INTO_LAUNCHER_FOLDER", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    auto target = open_export_target(c.destination, c.options);
    const dispatch::Rejection why =
        target ? export_rejection(target->write("x").error()) : export_rejection(target.error());
    EXPECT_EQ(why.code, c.code);
    EXPECT_EQ(why.params, c.params);
    if (c.code == "EXPORT_FAILED") {
      EXPECT_TRUE(why.message.starts_with("Failed to write file: ")) << why.message;
    }
  }
  EXPECT_EQ(test::read_file(sandbox.config_dir() / "settings.json"), "{}");
}

}  // namespace
}  // namespace kestro::settings::export_guard_test
