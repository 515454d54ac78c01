/*
 * Checks which program file is chosen for a game. Each test lays out empty files or folders below
 * a sandboxed install folder, points a game at it and compares the resolved path or the error. The
 * custom path goes first, then the path from the index, then a name that fits the uid. A candidate
 * that is missing, a folder or outside the install folder gives way to the next, while a denied
 * query ends the resolution.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog/game.hpp"
#include "core/launch/executable.hpp"
#include "support/expected_of.hpp"
#include "support/sandbox.hpp"

namespace kestro::launch {
namespace {

namespace fs = std::filesystem;

struct ResolveFixture : ::testing::Test {
  test::Sandbox sandbox;
  // Built from the sandbox, so it must be declared after it. The space in the name puts every
  // resolved path through that case.
  fs::path install = sandbox.root() / "install dir";

  ResolveFixture() { fs::create_directories(install); }

  // Creates the parent folders first, so that "bin/Game.exe" can be written into an empty install
  // folder. The file stays empty, as resolution does not depend on its content.
  void file(const fs::path& relative) {
    fs::create_directories((install / relative).parent_path());
    test::write_file(install / relative, "");
  }

  catalog::Game game(const std::string& uid) const {
    catalog::Game g;
    g.uid = uid;
    g.game_id = 2;
    g.settings.install_path = install.string();
    return g;
  }
};

TEST_F(ResolveFixture, CandidatesInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::string uid;
    std::optional<std::string> custom;  // "@" stands for the install folder
    std::optional<std::string> metadata;
    std::string platform;
    std::optional<std::string> expected;  // relative to the install folder; none: ExecutableNotFound
  };
  // In the first row all three candidates exist, so the order alone decides. Blanks around an
  // index path are dropped and backslashes become separators. The platform is compared with its
  // case: "X86" is not "x86", so that row passes over "Vuviz Aduri.exe" and finds "Vizoz
  // Retro.exe" instead.
  const std::vector<Case> cases = {
      {"custom first",
       {"mine.exe", "bin/Game.exe", "Vizoz.exe"},
       "vizoz",
       "@/mine.exe",
       "bin/Game.exe",
       "x64",
       "mine.exe"},
      {"missing custom falls back to the index",
       {"bin/Game.exe", "Vizoz.exe"},
       "vizoz",
       "@/gone.exe",
       " bin/Game.exe ",
       "x64",
       "bin/Game.exe"},
      {"index with backslashes", {"bin/Game.exe"}, "vizoz", std::nullopt, "bin\\Game.exe", "x64", "bin/Game.exe"},
      {"missing custom and index fall back to the known name",
       {"Vizoz.exe"},
       "vizoz",
       "@/gone.exe",
       "gone.exe",
       "x64",
       "Vizoz.exe"},
      {"relative custom is not taken",
       {"mine.exe", "River.exe"},
       "river",
       "mine.exe",
       std::nullopt,
       "x64",
       "River.exe"},
      {"index climbing out is refused", {"Vizoz.exe"}, "vizoz", std::nullopt, "../outside.exe", "x64", "Vizoz.exe"},
      {"absolute index path is refused", {"Vizoz.exe"}, "vizoz", std::nullopt, "/bin/sh", "x64", "Vizoz.exe"},
      {"retro known name on x86",
       {"Vuviz Aduri.exe"},
       "vizoz-retro",
       std::nullopt,
       std::nullopt,
       "x86",
       "Vuviz Aduri.exe"},
      {"retro on another platform looks through",
       {"Vuviz Aduri.exe", "Vizoz Retro.exe"},
       "vizoz-retro",
       std::nullopt,
       std::nullopt,
       "X86",
       "Vizoz Retro.exe"},
      {"retro on another platform without a match",
       {"Vuviz Aduri.exe"},
       "vizoz-retro",
       std::nullopt,
       std::nullopt,
       "arm64",
       std::nullopt},
      {"look-through ignores case", {"VIZOZ.EXE"}, "vizoz", std::nullopt, std::nullopt, "x64", "VIZOZ.EXE"},
      {"look-through with the uid itself",
       {"my-game-launcher.exe"},
       "my-game",
       std::nullopt,
       std::nullopt,
       "x64",
       "my-game-launcher.exe"},
      {"look-through needs .exe",
       {"vizoz.sh", "Vizoz.exe.bak"},
       "vizoz",
       std::nullopt,
       std::nullopt,
       "x64",
       std::nullopt},
      {"nothing at all", {}, "river", std::nullopt, std::nullopt, "x64", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs an empty folder: a VIZOZ.EXE left from an earlier row would be found by the
    // row that expects no match for vizoz.
    fs::remove_all(install);
    fs::create_directories(install);
    for (const auto& f : c.files) file(f);
    auto g = game(c.uid);
    g.settings.platform = c.platform;
    if (c.custom) {
      std::string custom = *c.custom;
      // The text is appended rather than joined as a path, because joining with "/mine.exe", which
      // is absolute, would drop the install folder. A custom path without "@" stays relative.
      if (custom.starts_with("@")) custom = install.string() + custom.substr(1);
      g.settings.custom_executable = custom;
    }
    g.executable_metadata = c.metadata;
    const auto resolved = resolve_game_executable(g);
    if (c.expected) {
      ASSERT_TRUE(resolved.has_value());
      EXPECT_EQ(*resolved, install / *c.expected);
    } else {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error(), ExecutableError::ExecutableNotFound);
    }
  }
}

TEST_F(ResolveFixture, IndexPathThroughALinkLeavingTheFolderIsRefused) {
  const fs::path outside = sandbox.root() / "elsewhere";
  fs::create_directories(outside);
  test::write_file(outside / "tool.exe", "");
  // By its text "bin/tool.exe" stays inside the install folder; the path leaves it only once the
  // link is followed.
  fs::create_directory_symlink(outside, install / "bin");
  auto g = game("river");
  g.executable_metadata = "bin/tool.exe";
  EXPECT_FALSE(resolve_game_executable(g).has_value());
  // With a fitting file added the same game resolves, so the refused index path is passed over and
  // does not end the search.
  file("River.exe");
  EXPECT_EQ(resolve_game_executable(g).value(), install / "River.exe");
}

TEST_F(ResolveFixture, FoldersNamedLikeTheProgramAreSkipped) {
  // These are folders with the names of programs, so a check for mere existence would accept them.
  fs::create_directories(install / "bin" / "Game.exe");
  fs::create_directories(install / "custom.exe");
  file("Vizoz.exe");
  auto g = game("vizoz");
  g.settings.custom_executable = (install / "custom.exe").string();
  g.executable_metadata = "bin/Game.exe";
  EXPECT_EQ(resolve_game_executable(g).value(), install / "Vizoz.exe");

  // In the look-through the first matching entry decides: a folder there ends the search.
  fs::remove(install / "Vizoz.exe");
  // The file had to be removed first, since a folder cannot be created where a file has the same
  // name.
  fs::create_directories(install / "Vizoz.exe");
  const auto resolved = resolve_game_executable(g);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), ExecutableError::ExecutableNotFound);
}

TEST_F(ResolveFixture, InstallPathBlankMissingOrTrimmed) {
  auto g = game("vizoz");
  // The no-break space counts as blank too, so nothing is left of the path and the error differs
  // from that of a folder that does not exist.
  g.settings.install_path = " \t\u00a0";
  EXPECT_EQ(test::error_of(resolve_game_executable(g)), ExecutableError::InstallPathMissing);

  g.settings.install_path = (sandbox.root() / "no such folder").string();
  EXPECT_EQ(test::error_of(resolve_game_executable(g)), ExecutableError::ExecutableNotFound);

  file("Vizoz.exe");
  g.settings.install_path = "  " + install.string() + "\n";
  EXPECT_EQ(resolve_game_executable(g).value(), install / "Vizoz.exe");
}

TEST_F(ResolveFixture, DeniedQueryEndsTheResolution) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const fs::path locked = sandbox.root() / "locked";
  fs::create_directories(locked);
  test::write_file(locked / "mine.exe", "");
  // A usable file is present, so falling through after the denied query would show up as a
  // success.
  file("Vizoz.exe");
  fs::permissions(locked, fs::perms::none);
  auto g = game("vizoz");
  g.settings.custom_executable = (locked / "mine.exe").string();
  const auto resolved = resolve_game_executable(g);
  // The permissions come back before the first assertion, because a failing ASSERT leaves the test
  // at once and would leave the folder locked for the cleanup.
  fs::permissions(locked, fs::perms::owner_all);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), ExecutableError::PermissionDenied);
  // A regular file is used, while a folder and a missing path both send the search on to the next
  // candidate.
  EXPECT_EQ(check_executable_candidate(install / "Vizoz.exe"), Candidate::Use);
  EXPECT_EQ(check_executable_candidate(install), Candidate::TryNext);
  EXPECT_EQ(check_executable_candidate(install / "none"), Candidate::TryNext);
}

}  // namespace
}  // namespace kestro::launch
