/*
 * Covers the decisions taken before a game starts: whether its status, folder and program allow a
 * launch, which account is used, and how a refusal is worded. check_launch_preconditions yields a
 * LaunchCheckError, launch_error_details turns that into an issue, and issue_text writes the issue
 * as JSON; preflight reports the same issues together with the program path and warnings.
 * choose_launch_account works on a plain list of accounts, and apply_download_state overlays a
 * game's listed status with what the download manager holds.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/accounts/account.hpp"
#include "core/catalog/game.hpp"
#include "core/gamefiles/download_manager.hpp"
#include "core/json/json.hpp"
#include "core/launch/launch_checks.hpp"
#include "support/sandbox.hpp"

namespace kestro::launch {
namespace {

namespace fs = std::filesystem;
using catalog::GameStatus;
using Kind = LaunchCheckError::Kind;

// Supplies a game that passes the folder and status checks as it stands, because the constructor
// creates its install folder. A test then spoils one property at a time, so a refusal can be
// traced to that property.
struct ChecksFixture : ::testing::Test {
  test::Sandbox sandbox;
  fs::path install = sandbox.root() / "games" / "Vizoz";

  ChecksFixture() { fs::create_directories(install); }

  // Returns a new value on each call, so changes made to one game do not leak into the next case.
  // No custom executable is set, which leaves the choice of program to the resolution.
  catalog::Game game(GameStatus status = GameStatus::Installed) const {
    catalog::Game g;
    g.uid = "vizoz";
    g.game_id = 2;
    g.name = "Vizoz";
    g.status = status;
    g.settings.install_path = install.string();
    return g;
  }
};

TEST_F(ChecksFixture, PreconditionsInOrder) {
  test::write_file(sandbox.root() / "a file", "x");
  // An empty file is enough, since the check asks only whether a regular file is there and does
  // not look into it.
  test::write_file(install / "mine.exe", "");
  fs::create_directories(sandbox.root() / "folder.exe");
  struct Case {
    const char* what;
    GameStatus status;
    std::optional<std::string> account;
    std::optional<std::string> install;  // none: the fixture's folder
    // None means that the user chose no program. A blank string is different: it counts as a
    // choice that cannot be found and is refused.
    std::optional<std::string> custom;
    // None means that the preconditions hold.
    std::optional<LaunchCheckError> expected;
  };
  const std::string root = sandbox.root().string();
  // The first row breaks several rules at once, with no account, a game that is not installed and
  // an empty path, and must still report the account, which fixes that check as the first.
  // Installed, UpdateAvailable and Running pass; NotInstalled has an error of its own, and the
  // other statuses are reported as busy with the status attached. Paths are trimmed before use, so
  // surrounding spaces do no harm but a path of white space alone counts as missing.
  const std::vector<Case> cases = {
      {"no account before anything else", GameStatus::NotInstalled, std::nullopt, "", std::nullopt,
       LaunchCheckError{Kind::MissingAccount}},
      {"blank account", GameStatus::Installed, " \t", std::nullopt, std::nullopt,
       LaunchCheckError{Kind::MissingAccount}},
      {"downloading", GameStatus::Downloading, "a1", std::nullopt, std::nullopt,
       LaunchCheckError::busy(GameStatus::Downloading)},
      {"paused", GameStatus::Paused, "a1", std::nullopt, std::nullopt, LaunchCheckError::busy(GameStatus::Paused)},
      {"updating", GameStatus::Updating, "a1", std::nullopt, std::nullopt,
       LaunchCheckError::busy(GameStatus::Updating)},
      {"error", GameStatus::Error, "a1", std::nullopt, std::nullopt, LaunchCheckError::busy(GameStatus::Error)},
      {"not installed", GameStatus::NotInstalled, "a1", std::nullopt, std::nullopt,
       LaunchCheckError{Kind::GameNotInstalled}},
      {"installed", GameStatus::Installed, "a1", std::nullopt, std::nullopt, std::nullopt},
      {"update available passes", GameStatus::UpdateAvailable, "a1", std::nullopt, std::nullopt, std::nullopt},
      {"running passes", GameStatus::Running, "a1", std::nullopt, std::nullopt, std::nullopt},
      {"white-space install path", GameStatus::Installed, "a1", "  \n ", std::nullopt,
       LaunchCheckError{Kind::InstallPathMissing}},
      {"deleted install folder", GameStatus::Installed, "a1", root + "/gone", std::nullopt,
       LaunchCheckError{Kind::InstallPathMissing}},
      {"install path is a file", GameStatus::Installed, "a1", root + "/a file", std::nullopt,
       LaunchCheckError{Kind::InstallPathInvalid}},
      {"install path trimmed", GameStatus::Installed, "a1", "  " + install.string() + " ", std::nullopt, std::nullopt},
      {"blank custom executable", GameStatus::Installed, "a1", std::nullopt, "  ",
       LaunchCheckError{Kind::ExecutableMissing}},
      {"custom executable is a folder", GameStatus::Installed, "a1", std::nullopt, root + "/folder.exe",
       LaunchCheckError{Kind::ExecutableMissing}},
      {"custom executable missing", GameStatus::Installed, "a1", std::nullopt, root + "/none.exe",
       LaunchCheckError{Kind::ExecutableMissing}},
      {"custom executable present", GameStatus::Installed, "a1", std::nullopt, " " + (install / "mine.exe").string(),
       std::nullopt},
      // The launch resolves the game's own program then, as the preflight does.
      {"relative custom executable is left to the resolution", GameStatus::Installed, "a1", std::nullopt, "none.exe",
       std::nullopt},
  };
  for (const Case& c : cases) {
    catalog::Game g = game(c.status);
    if (c.install) g.settings.install_path = *c.install;
    g.settings.custom_executable = c.custom;
    // The view points into the case's own string, which outlives the call. It stays empty when the
    // case has no account, so that a missing account and a blank one are tested separately.
    std::optional<std::string_view> account;
    if (c.account) account = *c.account;
    const auto result = check_launch_preconditions(g, account);
    if (c.expected) {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(), *c.expected) << c.what;
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(result.has_value()) << c.what << ": " << check_error_debug_form(result.error());
    }
  }
}

TEST_F(ChecksFixture, DeniedAccessIsPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  const fs::path locked = sandbox.root() / "locked";
  // Both targets exist, so the refusals below can come only from the lack of access. With mode 0
  // on the parent, looking up a name inside it fails with a permission error and not with "not
  // found", and the two must stay distinct for the user.
  fs::create_directories(locked / "game");
  test::write_file(locked / "game.exe", "");
  ::chmod(locked.c_str(), 0);
  catalog::Game g = game();
  g.settings.install_path = (locked / "game").string();
  const auto folder = check_launch_preconditions(g, "a1");
  // The readable folder is put back so that the second check gets past the install path and
  // reaches the custom program.
  g.settings.install_path = install.string();
  g.settings.custom_executable = (locked / "game.exe").string();
  const auto program = check_launch_preconditions(g, "a1");
  ::chmod(locked.c_str(), 0755);
  // The assertions wait until the mode is restored: a failing ASSERT returns at once and would
  // otherwise leave behind a folder that cannot be cleaned up.
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, Kind::PermissionDenied);
  ASSERT_FALSE(program.has_value());
  EXPECT_EQ(program.error().kind, Kind::PermissionDenied);
}

TEST(LaunchIssues, TextsAndDebugForms) {
  struct Case {
    LaunchCheckError error;
    const char* debug;
    const char* json;
  };
  // The JSON is compared as text, so the order of the keys counts too. suggestedAction is written
  // as null when there is nothing to offer, whereas params is left out altogether for errors that
  // carry no variant. The variant is the status in lower case: GameBusy(Paused) becomes "paused".
  const std::vector<Case> cases = {
      {LaunchCheckError::busy(GameStatus::Paused), "GameBusy(Paused)",
       R"({"code":"GAME_BUSY","message":"Game download is paused","tip":"Resume or complete the download before launching.","suggestedAction":"resume","params":{"variant":"paused"}})"},
      {LaunchCheckError::busy(GameStatus::Downloading), "GameBusy(Downloading)",
       R"({"code":"GAME_BUSY","message":"Game is currently downloading","tip":"Wait for the download to complete before launching.","suggestedAction":null,"params":{"variant":"downloading"}})"},
      {LaunchCheckError::busy(GameStatus::Error), "GameBusy(Error)",
       R"({"code":"GAME_BUSY","message":"Game has an error","tip":"Try repairing the game to fix any issues.","suggestedAction":"repair","params":{"variant":"error"}})"},
      {LaunchCheckError{Kind::InstallPathMissing}, "InstallPathMissing",
       R"({"code":"INSTALL_PATH_MISSING","message":"Game installation path not found","tip":"The install folder may have been moved or deleted. Try reinstalling the game.","suggestedAction":"reinstall"})"},
      {LaunchCheckError{Kind::PermissionDenied}, "PermissionDenied",
       R"({"code":"PERMISSION_DENIED","message":"Permission denied","tip":"The launcher doesn't have permission to access the game files. Try running as administrator or check folder permissions.","suggestedAction":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_error_debug_form(c.error), c.debug);
    EXPECT_EQ(issue_text(launch_error_details(c.error)), c.json) << c.debug;
  }
  EXPECT_EQ(
      issue_text(account_choice_issue(AccountChoiceError::NoAccounts)),
      R"({"code":"NO_ACCOUNTS","message":"No accounts available","tip":"No launch profile is currently available for this game.","suggestedAction":null})");
  EXPECT_EQ(account_running_issue("pilot").message, "Account pilot is already in use");
}

TEST_F(ChecksFixture, PreflightFindsTheProgramAndReportsMissingVersionFiles) {
  test::write_file(install / "Vizoz.exe", "");
  const std::string program = (install / "Vizoz.exe").string();

  // Missing version files only warn; the preflight still succeeds. The path goes through
  // to_compact as well, so that it is quoted and escaped just as in the result.
  EXPECT_EQ(json::to_compact(preflight(game(), true)),
            R"({"success":true,"error":null,"executablePath":)" + json::to_compact(program) +
                R"(,"warnings":["Missing file: .hashes.json","Missing file: .version.json"]})");
  // Both version files are still missing here, so the empty list shows that the second argument
  // switches that look off.
  EXPECT_EQ(preflight(game(), false), (PreflightResult{true, std::nullopt, program, {}}));

  // Only presence counts: content that cannot be parsed still removes the warning.
  test::write_file(install / ".version.json", "not even JSON");
  EXPECT_EQ(preflight(game(), true).warnings, std::vector<std::string>{"Missing file: .hashes.json"});

  // No account is needed; the status and folder checks come first, then the program.
  catalog::Game paused = game(GameStatus::Paused);
  const PreflightResult busy = preflight(paused, true);
  EXPECT_FALSE(busy.success);
  EXPECT_EQ(busy.error, launch_error_details(LaunchCheckError::busy(GameStatus::Paused)));
  EXPECT_EQ(
      json::to_compact(preflight(game(GameStatus::NotInstalled), true)),
      R"({"success":false,"error":{"code":"GAME_NOT_INSTALLED","message":"Game is not installed","tip":"Install the game before launching.","suggestedAction":"install"},"executablePath":null,"warnings":[]})");

  fs::remove(install / "Vizoz.exe");
  // A folder bearing the program's name must not be taken for the program.
  fs::create_directories(install / "Vizoz.exe");
  const PreflightResult missing = preflight(game(), true);
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.error->code, "EXECUTABLE_MISSING");
  EXPECT_EQ(missing.executable_path, std::nullopt);
  // .hashes.json is still missing at this point, yet a failed preflight carries no warnings.
  EXPECT_TRUE(missing.warnings.empty());
}

// The preflight refuses what the launch refuses: a custom program that is a folder or missing
// does not pass because the game's own program is there.
TEST_F(ChecksFixture, PreflightRefusesTheCustomProgramTheLaunchRefuses) {
  // The game's own program is present for the whole table, so falling back to it by mistake would
  // turn the refused rows into passes.
  test::write_file(install / "Vizoz.exe", "");
  fs::create_directories(sandbox.root() / "folder.exe");
  test::write_file(sandbox.root() / "mine.exe", "");
  const struct {
    std::string custom;
    bool passes;
  } cases[] = {
      {(sandbox.root() / "folder.exe").string(), false},
      {(sandbox.root() / "none.exe").string(), false},
      {"  ", false},
      {(sandbox.root() / "mine.exe").string(), true},
      {"relative.exe", true},  // not the user's choice: the game's own program is taken
  };
  for (const auto& c : cases) {
    catalog::Game g = game();
    g.settings.custom_executable = c.custom;
    const PreflightResult result = preflight(g, false);
    EXPECT_EQ(result.success, c.passes) << c.custom;
    // Both entry points must give the same verdict on each row. The account is passed only because
    // this check, unlike the preflight, refuses to go on without one.
    EXPECT_EQ(check_launch_preconditions(g, "a1").has_value(), c.passes) << c.custom;
    if (!c.passes) {
      EXPECT_EQ(result.error->code, "EXECUTABLE_MISSING") << c.custom;
    }
  }
}

TEST(LaunchAccountChoice, Table) {
  auto account = [](std::string id, std::string game, bool selected, bool in_use) {
    accounts::Account a;
    a.id = std::move(id);
    a.username = a.id + "-user";
    a.game_uid = std::move(game);
    a.is_selected = selected;
    a.is_in_use = in_use;
    return a;
  };
  struct Case {
    const char* what;
    std::vector<accounts::Account> accounts;
    std::optional<std::string> requested;
    // Holds either the id of the account that must be chosen or the error that must come back.
    std::variant<std::string, AccountChoiceError> expected;
  };
  // Only accounts of the game asked for are considered, so o1 is "not found" for vizoz although it
  // is in the list. Without a request the selected account wins if it is free, even over a free
  // one listed earlier; if it is busy, a free one stands in, and a1 is taken in the "spaces" row
  // though it is not selected. An explicit request beats the selection: " a1 " is trimmed and
  // chosen over a2.
  const std::vector<Case> cases = {
      {"only other games", {account("o1", "river", true, false)}, std::nullopt, AccountChoiceError::NoAccounts},
      {"selected and free",
       {account("a1", "vizoz", false, false), account("a2", "vizoz", true, false)},
       std::nullopt,
       "a2"},
      {"selected busy, another free",
       {account("a1", "vizoz", true, true), account("a2", "vizoz", false, false)},
       std::nullopt,
       "a2"},
      {"all busy", {account("a1", "vizoz", true, true)}, std::nullopt, AccountChoiceError::NoAvailableAccount},
      {"spaces mean automatic", {account("a1", "vizoz", false, false)}, "   ", "a1"},
      {"requested, trimmed", {account("a1", "vizoz", false, false), account("a2", "vizoz", true, false)}, " a1 ", "a1"},
      {"requested busy", {account("a1", "vizoz", false, true)}, "a1", AccountChoiceError::AccountInUse},
      {"requested of another game",
       {account("a1", "vizoz", false, false), account("o1", "river", false, false)},
       "o1",
       AccountChoiceError::AccountNotFound},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> requested;
    if (c.requested) requested = *c.requested;
    const auto chosen = choose_launch_account(c.accounts, "vizoz", requested);
    // get_if gives null when the case holds an error, which sends the row to the other branch.
    if (const auto* id = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(chosen.has_value()) << c.what;
      EXPECT_EQ(chosen->id, *id) << c.what;
    } else {
      ASSERT_FALSE(chosen.has_value()) << c.what;
      EXPECT_EQ(chosen.error(), std::get<AccountChoiceError>(c.expected)) << c.what;
    }
  }
}

TEST(LaunchDownloadState, BusyWhileADownloadRunsOrWaits) {
  gamefiles::DownloadManager downloads(gamefiles::new_game_updater());
  // Builds a game with the given listed status, lets the download state overwrite it and returns
  // what remains, so each expectation below reads as listed status in, effective status out.
  auto status_of = [&](std::string uid, GameStatus listed) {
    catalog::Game g;
    g.uid = std::move(uid);
    g.status = listed;
    apply_download_state(g, downloads);
    return g.status;
  };
  // This handle and the next are built alike apart from the uid. Whether a running download shows
  // as Downloading or Updating therefore depends on the listed status of the game.
  auto running = std::make_shared<gamefiles::DownloadHandle>("new", 1, std::nullopt);
  auto updating = std::make_shared<gamefiles::DownloadHandle>("old", 1, std::nullopt);
  auto paused = std::make_shared<gamefiles::DownloadHandle>("held", 1, std::nullopt);
  paused->paused = true;
  downloads.write_active([&](auto& active) {
    active["new"] = gamefiles::ActiveDownload{running};
    active["old"] = gamefiles::ActiveDownload{updating};
    active["held"] = gamefiles::ActiveDownload{paused};
  });
  // This entry sits in the queue with no active handle: a download that is not running but still
  // waits to be resumed.
  downloads.write_queue([](auto& queue) {
    gamefiles::PersistedDownload entry;
    entry.game_uid = "failed";
    entry.is_paused = true;
    queue.insert_or_assign("failed", entry);
  });

  EXPECT_EQ(status_of("new", GameStatus::NotInstalled), GameStatus::Downloading);
  EXPECT_EQ(status_of("old", GameStatus::UpdateAvailable), GameStatus::Updating);
  EXPECT_EQ(status_of("held", GameStatus::NotInstalled), GameStatus::Paused);
  // The queue entry alone is enough to override Installed, so the launch checks will refuse the
  // game as busy.
  EXPECT_EQ(status_of("failed", GameStatus::Installed), GameStatus::Paused);
  // With neither a handle nor a queue entry the listed status passes through unchanged.
  EXPECT_EQ(status_of("idle", GameStatus::Installed), GameStatus::Installed);
}

}  // namespace
}  // namespace kestro::launch
