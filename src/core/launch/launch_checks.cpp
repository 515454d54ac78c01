/*
 * Decides whether a game may be launched and with which account, and turns each refusal into a
 * LaunchIssue the UI can show. check_launch_preconditions and preflight run the same status,
 * folder and custom-program checks in the same order and stop at the first failure; the former
 * also wants an account id, the latter also resolves the program file. The checks report a
 * LaunchCheckError, which launch_error_details translates into code, message, tip and action. They
 * trust the status in the game record, so apply_download_state has to be run on it beforehand for
 * downloads to count.
 */
#include "core/launch/launch_checks.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/dispatch/refusal_codes.hpp"
#include "core/gamefiles/download_manager.hpp"
#include "core/launch/executable.hpp"
#include "core/util/env.hpp"

namespace kestro::launch {

namespace fs = std::filesystem;
namespace codes = dispatch::codes;

namespace {

using catalog::GameStatus;
using Kind = LaunchCheckError::Kind;

// The switch has no default label, so a compiler can warn when a new status is not handled. The
// return after it covers values outside the enumeration.
std::string_view status_enum_name(GameStatus status) noexcept {
  switch (status) {
    case GameStatus::NotInstalled:
      return "NotInstalled";
    case GameStatus::Installed:
      return "Installed";
    case GameStatus::Downloading:
      return "Downloading";
    case GameStatus::Paused:
      return "Paused";
    case GameStatus::UpdateAvailable:
      return "UpdateAvailable";
    case GameStatus::Updating:
      return "Updating";
    case GameStatus::Running:
      return "Running";
    case GameStatus::Error:
      return "Error";
  }
  return "Error";
}

// Error counts as busy, so a game in that state is refused with a repair hint. Running does not: a
// running game is refused only when the caller passes that use as held.
bool is_busy(GameStatus status) noexcept {
  return status == GameStatus::Downloading || status == GameStatus::Paused || status == GameStatus::Updating ||
         status == GameStatus::Error;
}

// What a metadata query (links followed) says about a path.
enum class PathKind : std::uint8_t { Folder, File, Other, Denied, Unreadable };

PathKind query_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Denied means the query itself was refused, for instance because a parent folder may not be
    // searched. Every other failure, such as a missing path or a dangling link, is Unreadable.
    return (errno == EACCES || errno == EPERM) ? PathKind::Denied : PathKind::Unreadable;
  }
  if (S_ISDIR(st.st_mode)) return PathKind::Folder;
  if (S_ISREG(st.st_mode)) return PathKind::File;
  return PathKind::Other;
}

std::string_view use_enum_name(catalog::GameUse use) noexcept {
  switch (use) {
    case catalog::GameUse::Running:
      return "Running";
    case catalog::GameUse::Downloading:
      return "Downloading";
    case catalog::GameUse::Verifying:
      return "Verifying";
    case catalog::GameUse::Repairing:
      return "Repairing";
    case catalog::GameUse::Moving:
      return "Moving";
    case catalog::GameUse::Uninstalling:
      break;
  }
  return "Uninstalling";
}

// The game's state: busy first (by its status, then by what else works in its folder), then
// whether anything is installed at all.
Expected<void, LaunchCheckError> check_status(const catalog::Game& game, std::optional<catalog::GameUse> held) {
  // The status wins over held, and both win over NotInstalled: a game that is not installed but
  // has an operation in its folder is reported as busy, not as missing.
  if (is_busy(game.status)) return unexpected(LaunchCheckError::busy(game.status));
  if (held) return unexpected(LaunchCheckError::busy(*held));
  if (game.status == GameStatus::NotInstalled) return unexpected(LaunchCheckError{Kind::GameNotInstalled});
  return {};
}

// Expects a path that is already trimmed, since blanks alone would otherwise pass the empty test.
// A path that cannot be queried counts as missing, while one that exists but is no folder counts
// as invalid; the two lead to different tips and actions.
Expected<void, LaunchCheckError> check_install_folder(std::string_view trimmed_path) {
  if (trimmed_path.empty()) return unexpected(LaunchCheckError{Kind::InstallPathMissing});
  switch (query_path(fs::path(trimmed_path))) {
    case PathKind::Folder:
      return {};
    case PathKind::Denied:
      return unexpected(LaunchCheckError{Kind::PermissionDenied});
    case PathKind::Unreadable:
      return unexpected(LaunchCheckError{Kind::InstallPathMissing});
    case PathKind::File:
    case PathKind::Other:
      break;
  }
  return unexpected(LaunchCheckError{Kind::InstallPathInvalid});
}

// A program file must be a regular file.
Expected<void, LaunchCheckError> check_program_file(const fs::path& path) {
  switch (query_path(path)) {
    case PathKind::File:
      return {};
    case PathKind::Denied:
      return unexpected(LaunchCheckError{Kind::PermissionDenied});
    case PathKind::Folder:
    case PathKind::Other:
    case PathKind::Unreadable:
      break;
  }
  return unexpected(LaunchCheckError{Kind::ExecutableMissing});
}

// The user's own program, when one is set: the launch is refused rather than falling back to the
// game's program when it is no file (a folder, a device, nothing).
Expected<void, LaunchCheckError> check_custom_program(const catalog::Game& game) {
  // No choice at all passes, and the game's own program is resolved later. A choice that is set
  // but blank is refused just below, although resolve_game_executable would pass over it.
  if (!game.settings.custom_executable) return {};
  const std::string_view custom = util::trim_unicode(*game.settings.custom_executable);
  if (custom.empty()) return unexpected(LaunchCheckError{Kind::ExecutableMissing});
  // Only an absolute choice is the user's program: the launch ignores a relative one (it would
  // name a file relative to wherever the launcher runs) and resolves the game's own.
  if (fs::path(custom).is_absolute()) return check_program_file(fs::path(custom));
  return {};
}

LaunchIssue issue(const dispatch::RefusalCode& code, std::string message, std::string tip,
                  std::optional<std::string> action = std::nullopt) {
  return LaunchIssue{std::string(code.name), std::move(message), std::move(tip), std::move(action), {}};
}

// An issue in its code's own text.
template <const dispatch::RefusalCode& Code>
LaunchIssue issue(std::string tip, std::optional<std::string> action = std::nullopt) {
  // The message serves as a format string without arguments, so this form suits only codes whose
  // message has no placeholders. The overload above takes a finished message instead.
  return issue(Code, fmt::format(Code.message), std::move(tip), std::move(action));
}

// All busy refusals share one code, so the variant parameter is what lets the UI tell them apart.
LaunchIssue busy_variant_issue(std::string variant, std::string message, std::string tip,
                               std::optional<std::string> action = std::nullopt) {
  LaunchIssue made = issue(codes::kGameBusy, std::move(message), std::move(tip), std::move(action));
  made.params = {{"variant", std::move(variant)}};
  return made;
}

// The messages of a busy game differ by what it is busy with, which `variant` names for the UI.
LaunchIssue busy_issue(GameStatus status) {
  switch (status) {
    case GameStatus::Downloading:
      return busy_variant_issue("downloading", "Game is currently downloading",
                                "Wait for the download to complete before launching.");
    case GameStatus::Paused:
      return busy_variant_issue("paused", "Game download is paused",
                                "Resume or complete the download before launching.", "resume");
    case GameStatus::Updating:
      return busy_variant_issue("updating", "Game is currently updating",
                                "Wait for the update to complete before launching.");
    // Also catches statuses that is_busy does not count. They do not arrive here by way of
    // check_status, which passes on only a busy status.
    case GameStatus::Error:
    default:
      return busy_variant_issue("error", "Game has an error", "Try repairing the game to fix any issues.", "repair");
  }
}

// Another operation in the game's folder: the launch waits for it, as the player does.
LaunchIssue busy_issue(catalog::GameUse use) {
  switch (use) {
    case catalog::GameUse::Repairing:
      return busy_variant_issue("repairing", "Game is being repaired",
                                "Wait for the repair to complete before launching.");
    case catalog::GameUse::Moving:
      return busy_variant_issue("moving", "Game is being moved", "Wait for the move to complete before launching.");
    case catalog::GameUse::Uninstalling:
      return busy_variant_issue("uninstalling", "Game is being uninstalled",
                                "Wait for the uninstall to complete before launching.");
    // Reuses the status text, so a download reads the same whether it was noticed by status or by
    // use.
    case catalog::GameUse::Downloading:
      return busy_issue(GameStatus::Downloading);
    // These two have no text of their own and get the general busy message.
    case catalog::GameUse::Running:
    case catalog::GameUse::Verifying:
      break;
  }
  return busy_variant_issue("busy", "Game is busy", "Wait for the current operation to complete.");
}

}  // namespace

// Downloading is turned into the status of the same name, so both ways of noticing a download give
// the same error. For the other uses NotInstalled merely fills the status field, so readers must
// look at use first: busy(Repairing) prints as GameBusy(Repairing), not GameBusy(NotInstalled).
LaunchCheckError LaunchCheckError::busy(catalog::GameUse u) {
  if (u == catalog::GameUse::Downloading) return busy(GameStatus::Downloading);
  return {Kind::GameBusy, GameStatus::NotInstalled, u};
}

std::string check_error_debug_form(const LaunchCheckError& error) {
  switch (error.kind) {
    case Kind::GameNotInstalled:
      return "GameNotInstalled";
    case Kind::GameBusy:
      return fmt::format("GameBusy({})", error.use ? use_enum_name(*error.use) : status_enum_name(error.status));
    case Kind::MissingAccount:
      return "MissingAccount";
    case Kind::InstallPathMissing:
      return "InstallPathMissing";
    case Kind::InstallPathInvalid:
      return "InstallPathInvalid";
    case Kind::ExecutableMissing:
      return "ExecutableMissing";
    case Kind::PermissionDenied:
      return "PermissionDenied";
  }
  return "PermissionDenied";
}

LaunchIssue launch_error_details(const LaunchCheckError& error) {
  switch (error.kind) {
    case Kind::GameNotInstalled:
      return issue<codes::kGameNotInstalled>("Install the game before launching.", "install");
    case Kind::GameBusy:
      // use takes precedence because status holds only a filler value whenever use is set.
      return error.use ? busy_issue(*error.use) : busy_issue(error.status);
    case Kind::MissingAccount:
      return issue<codes::kMissingAccount>("Add an account or select an existing one to play.", "add_account");
    case Kind::InstallPathMissing:
      return issue<codes::kInstallPathMissing>(
          "The install folder may have been moved or deleted. Try reinstalling the game.", "reinstall");
    case Kind::InstallPathInvalid:
      return issue<codes::kInstallPathInvalid>(
          "The install location is not a valid folder. Check your install settings.", "settings");
    case Kind::ExecutableMissing:
      return issue<codes::kExecutableMissing>(
          "The game file may be corrupted or missing. Try verifying or repairing the game.", "repair");
    case Kind::PermissionDenied:
      break;
  }
  // The only refusal here without an action: the tip is all the user gets.
  return issue<codes::kPermissionDenied>(
      "The launcher doesn't have permission to access the game files. Try running as administrator or "
      "check folder permissions.");
}

// Overrides the status with what the download manager knows; a game it does not know keeps its
// status. It must start from the stored status, not from its own result: Installed with an active
// worker becomes Updating, but a second pass over that record would make it Downloading.
void apply_download_state(catalog::Game& game, const gamefiles::DownloadManager& downloads) {
  // Three outcomes: none without a worker, true when it is paused, false when it is running. The
  // flag is copied out, so nothing from the map is used after the callback returns. An entry with
  // a null handle counts as no worker and falls through to the queue test.
  const std::optional<bool> active_paused = downloads.read_active([&](const auto& active) -> std::optional<bool> {
    const auto it = active.find(game.uid);
    if (it == active.end() || !it->second.handle) return std::nullopt;
    return it->second.handle->paused.load();
  });
  if (active_paused) {
    if (*active_paused) {
      game.status = GameStatus::Paused;
    } else {
      // A worker on a game that was already installed is an update; from any other status it is a
      // first download.
      const bool installed = game.status == GameStatus::Installed || game.status == GameStatus::UpdateAvailable;
      game.status = installed ? GameStatus::Updating : GameStatus::Downloading;
    }
    return;
  }
  // An entry without a worker is a paused or failed download, or one a closed launcher left
  // unfinished: the files are incomplete until it is resumed.
  if (downloads.read_queue([&](const auto& queue) { return queue.contains(game.uid); })) {
    game.status = GameStatus::Paused;
  }
}

// The account and status tests need no file system access and come first. The account id is only
// required to be present and not blank; whether such an account exists or is free is settled by
// choose_launch_account.
Expected<void, LaunchCheckError> check_launch_preconditions(const catalog::Game& game,
                                                            std::optional<std::string_view> account_id,
                                                            std::optional<catalog::GameUse> held) {
  if (!account_id || util::trim_unicode(*account_id).empty()) {
    return unexpected(LaunchCheckError{Kind::MissingAccount});
  }
  if (auto s = check_status(game, held); !s) return s;
  if (auto f = check_install_folder(util::trim_unicode(game.settings.install_path)); !f) return f;
  return check_custom_program(game);
}

std::vector<std::string> check_version_files(std::string_view install_path) {
  std::vector<std::string> missing;
  for (const char* name : {".hashes.json", ".version.json"}) {
    struct stat st {};
    // Any failed query counts as missing, a denied one included. The kind of entry is not looked
    // at, so a folder of that name counts as present.
    if (::stat((fs::path(install_path) / name).c_str(), &st) != 0) missing.emplace_back(name);
  }
  return missing;
}

// Asks for no account, so a pass says nothing about one. Refusals carry their issue and no program
// path; a pass carries the path and possibly warnings.
PreflightResult preflight(const catalog::Game& game, bool check_files, std::optional<catalog::GameUse> held) {
  const auto failed = [](const LaunchCheckError& e) { return PreflightResult{false, launch_error_details(e), {}, {}}; };
  if (auto s = check_status(game, held); !s) return failed(s.error());
  const std::string_view install = util::trim_unicode(game.settings.install_path);
  if (auto f = check_install_folder(install); !f) return failed(f.error());
  // The same refusal as the launch's, so that a check that passes means a launch that starts.
  if (auto c = check_custom_program(game); !c) return failed(c.error());
  auto program = resolve_game_executable(game);
  if (!program) {
    // Maps the resolver's reasons onto those of the checks, so that launch_error_details words
    // both alike.
    switch (program.error()) {
      case ExecutableError::InstallPathMissing:
        return failed(LaunchCheckError{Kind::InstallPathMissing});
      case ExecutableError::PermissionDenied:
        return failed(LaunchCheckError{Kind::PermissionDenied});
      case ExecutableError::ExecutableNotFound:
        break;
    }
    return failed(LaunchCheckError{Kind::ExecutableMissing});
  }
  // The resolver has already queried this path. Asking again catches a file that has changed or
  // vanished since then.
  if (auto p = check_program_file(*program); !p) return failed(p.error());
  PreflightResult result{true, std::nullopt, program->string(), {}};
  // Missing version files only add warnings; the result still allows the launch.
  if (check_files) {
    for (const std::string& name : check_version_files(install)) {
      result.warnings.push_back(fmt::format("Missing file: {}", name));
    }
  }
  return result;
}

LaunchIssue account_choice_issue(AccountChoiceError error) {
  switch (error) {
    case AccountChoiceError::NoAccounts:
      return issue<codes::kNoAccounts>("No launch profile is currently available for this game.");
    case AccountChoiceError::AccountNotFound:
      return issue(codes::kAccountNotFound, "Selected account not found",
                   "The selected launch profile is no longer available.");
    case AccountChoiceError::AccountInUse:
      return issue(codes::kAccountInUse, "Account is already in use",
                   "This launch profile is already in use by another running instance.");
    case AccountChoiceError::NoAvailableAccount:
      break;
  }
  return issue<codes::kNoAvailableAccount>("All available launch profiles are currently in use.");
}

// A requested account is binding: if it is unknown or in use, the call fails instead of picking
// another. Without a request, or with a blank one, a free account is chosen.
Expected<accounts::Account, AccountChoiceError> choose_launch_account(const std::vector<accounts::Account>& accounts,
                                                                      std::string_view game_uid,
                                                                      std::optional<std::string_view> requested_id) {
  // Points into the caller's vector, which stays unchanged during the call; the chosen account is
  // returned as a copy.
  std::vector<const accounts::Account*> candidates;
  for (const accounts::Account& a : accounts) {
    // Filtering by game first means that an id belonging to another game is reported as not found.
    if (a.game_uid == game_uid) candidates.push_back(&a);
  }
  if (candidates.empty()) return unexpected(AccountChoiceError::NoAccounts);
  const std::string_view wanted = requested_id ? util::trim_unicode(*requested_id) : std::string_view{};
  if (!wanted.empty()) {
    for (const accounts::Account* a : candidates) {
      if (a->id != wanted) continue;
      if (a->is_in_use) return unexpected(AccountChoiceError::AccountInUse);
      return *a;
    }
    return unexpected(AccountChoiceError::AccountNotFound);
  }
  // Two passes, so that the selected account wins wherever it stands in the list. If A is selected
  // but in use and B is free, the first pass finds nothing and the second returns B.
  for (const accounts::Account* a : candidates) {
    if (a->is_selected && !a->is_in_use) return *a;
  }
  for (const accounts::Account* a : candidates) {
    if (!a->is_in_use) return *a;
  }
  return unexpected(AccountChoiceError::NoAvailableAccount);
}

// Shares its code with the AccountInUse case of account_choice_issue, but names the account and
// adds the "running" variant, so the UI can tell the two apart.
LaunchIssue account_running_issue(std::string_view username) {
  LaunchIssue made = issue(codes::kAccountInUse, fmt::format("Account {} is already in use", username),
                           "This launch profile is already running in another game instance.");
  made.params = {{"variant", "running"}, {"account", std::string(username)}};
  return made;
}

}  // namespace kestro::launch
