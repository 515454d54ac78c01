#include "core/settings/export_guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <variant>

#include "support/sandbox.hpp"

namespace kestro::settings::export_guard_test {
namespace {

namespace fs = std::filesystem;

// What opening an export's destination answers: "opened", a refusal's code, or the failure's text.
std::string opened(const Expected<ExportTarget, ExportError>& target) {
  if (target) return "opened";
  if (const auto* refused = std::get_if<dispatch::Rejection>(&target.error())) return refused->code;
  return std::get<util::IoError>(target.error()).text();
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
  EXPECT_EQ(written.error().text(), "Export target is not a regular file: " + (mine / "to-null").string());
  EXPECT_TRUE(fs::is_symlink(mine / "to-null"));
}

// A folder the launcher is given relative to wherever it runs names no place of its own.
TEST(ExportGuard, ARelativeOrUnsetFolderGuardsNothing) {
  test::Sandbox sandbox;
  sandbox.env().set("KESTRO_LAUNCHER_DATA_DIR", "relative");
  EXPECT_NE(opened(open_export_target(fs::current_path() / "relative" / "x.json")), "EXPORT_INTO_LAUNCHER_FOLDER");
  EXPECT_EQ(opened(open_export_target(sandbox.root() / "x.json")), "opened");
  EXPECT_EQ(opened(open_export_target(sandbox.config_dir() / "x.json")), "EXPORT_INTO_LAUNCHER_FOLDER");
}

}  // namespace
}  // namespace kestro::settings::export_guard_test
