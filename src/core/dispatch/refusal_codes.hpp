#pragma once

// Every code the page reads beside a failure's text, each with the English text it carries: the
// codes of command refusals (`Rejection`), of launch issues, of the updater's refusals and of
// download errors (in download-complete, the progress and the download queue). The page acts on a
// code (which panel to open, whether to sign out) and words the failure in the player's language
// by it, and download_queue.json keeps it: a code, once known, never changes. Handlers name a code
// only through its constant here, so none is spelt twice or misspelt.
//
// A message is the text the code carries, "{}" (or "{what it is}") marking each value filled in;
// " | " parts the texts of a code that carries several (of other commands, of a launch issue's
// variants, or of the lower errors it passes on), and such a message is never sent as it stands.
//
// docs/refusal-codes.md lists the same codes and messages, and the page's
// ui/src/bridge/native-codes.ts the same codes (written by `kestro-invoke --command-types`); tests
// hold both to `kRefusalCodes`. A new code goes in a group below and in `kRefusalCodes`.

#include <array>
#include <cstddef>
#include <string_view>

namespace kestro::dispatch {

struct RefusalCode {
  // The name is SCREAMING_SNAKE_CASE: a code in another style does not compile.
  consteval RefusalCode(std::string_view code_name, std::string_view code_message)
      : name(code_name), message(code_message) {
    if (code_name.empty() || code_name.front() == '_' || code_name.back() == '_') throw "code name";
    for (std::size_t i = 0; i < code_name.size(); ++i) {
      const char c = code_name[i];
      const bool fits =
          (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9' && i > 0) || (c == '_' && code_name[i - 1] != '_');
      if (!fits) throw "a code name is SCREAMING_SNAKE_CASE";
    }
  }
  std::string_view name;
  std::string_view message;
  // Whether the message is one text (which may be sent as it stands, its values filled in).
  constexpr bool single_text() const noexcept { return message.find(" | ") == std::string_view::npos; }
  bool operator==(const RefusalCode&) const = default;
};

namespace codes {

// ---- Install locations and the settings they are saved in

inline constexpr RefusalCode kLocationNotAbsolute{"LOCATION_NOT_ABSOLUTE", "Path must be absolute"};
inline constexpr RefusalCode kLocationTraversal{"LOCATION_TRAVERSAL", "Path contains parent directory traversal"};
inline constexpr RefusalCode kLocationNotFolder{"LOCATION_NOT_FOLDER", "Path must be a directory"};
inline constexpr RefusalCode kLocationUnreadable{"LOCATION_UNREADABLE", "Failed to resolve path: {}"};
inline constexpr RefusalCode kLocationIsRoot{"LOCATION_IS_ROOT", "Path must not be the file-system root"};
inline constexpr RefusalCode kLocationHoldsHome{"LOCATION_HOLDS_HOME", "Path must not be or hold the home folder"};
inline constexpr RefusalCode kLocationHoldsSystem{"LOCATION_HOLDS_SYSTEM", "Path must not be or hold a system folder"};
inline constexpr RefusalCode kLocationInSystem{"LOCATION_IN_SYSTEM", "Path must not be inside a system folder"};
inline constexpr RefusalCode kLocationHoldsTemp{"LOCATION_HOLDS_TEMP", "Path must not be or hold the temporary folder"};
inline constexpr RefusalCode kLocationInGameFolder{"LOCATION_IN_GAME_FOLDER",
                                                   "{} is a game's folder or lies inside the game folder {}"};
inline constexpr RefusalCode kLocationExists{"LOCATION_EXISTS", "This location already exists"};
inline constexpr RefusalCode kLocationNotCreated{"LOCATION_NOT_CREATED", "Failed to create directory: {}"};
inline constexpr RefusalCode kLocationLast{"LOCATION_LAST", "Cannot remove the last install location"};
inline constexpr RefusalCode kLocationNotFound{"LOCATION_NOT_FOUND", "Install location not found"};
inline constexpr RefusalCode kSettingsNotSaved{"SETTINGS_NOT_SAVED",
                                               "IO error: {} | JSON error: {} | Config directory not found"};

// ---- Sign-in and the backend

inline constexpr RefusalCode kAuthServerFailed{"AUTH_SERVER_FAILED", "Failed to start auth server: {}"};
inline constexpr RefusalCode kDeviceIdFailed{"DEVICE_ID_FAILED", "Failed to get device ID: {}"};
inline constexpr RefusalCode kApiNotConfigured{
    "API_NOT_CONFIGURED",
    "API not configured for this game. Please wait for the launcher to initialize. | Not configured: {}"};
inline constexpr RefusalCode kBrowserFailed{"BROWSER_FAILED", "Failed to open browser: {}"};
inline constexpr RefusalCode kSignInCancelled{"SIGN_IN_CANCELLED", "Authorization was cancelled or timed out."};
inline constexpr RefusalCode kNetworkError{"NETWORK_ERROR", "Network error: {}"};
inline constexpr RefusalCode kUnauthorized{"UNAUTHORIZED", "Unauthorized: {} | Invalid credentials: {}"};
inline constexpr RefusalCode kBadRequest{"BAD_REQUEST", "Bad request: {}"};
inline constexpr RefusalCode kNotFound{"NOT_FOUND", "Not found: {}"};
inline constexpr RefusalCode kTwoFactorRequired{"TWO_FACTOR_REQUIRED", "Two-factor authentication required"};
inline constexpr RefusalCode kServerError{"SERVER_ERROR", "Server error: {}"};

// ---- Game accounts (their backend failures carry the codes above, after "{what failed}: ")

inline constexpr RefusalCode kNotAuthenticated{"NOT_AUTHENTICATED", "Not authenticated. Please log in first."};
inline constexpr RefusalCode kNoWebAccount{"NO_WEB_ACCOUNT", "No web account ID available."};
inline constexpr RefusalCode kInvalidArgument{
    "INVALID_ARGUMENT", "Invalid {}: longer than {} bytes | Invalid {}: holds a control character"};
inline constexpr RefusalCode kAccountNotFound{
    "ACCOUNT_NOT_FOUND", "Account not found: {} | Account {} does not belong to game {} | Selected account not found"};

// ---- Moving and uninstalling a game

inline constexpr RefusalCode kMoveDestinationExists{
    "MOVE_DESTINATION_EXISTS",
    "IO error: Destination already exists | IO error: Destination already exists: {} is in the way of the copy"};
inline constexpr RefusalCode kMoveSourceChanged{
    "MOVE_SOURCE_CHANGED", "IO error: The game's folder changed while it was copied; nothing was moved"};
inline constexpr RefusalCode kMoveGameInUse{"MOVE_GAME_IN_USE", "IO error: Cannot move {} while it is {}"};
inline constexpr RefusalCode kMovePathRefused{
    "MOVE_PATH_REFUSED",
    "{why the path is no folder inside an install location} | IO error: Move paths must not be empty | "
    "IO error: Move paths must not be filesystem root | IO error: Move paths must not be or contain an install root"};
inline constexpr RefusalCode kMoveNotGameFolder{"MOVE_NOT_GAME_FOLDER",
                                                "IO error: {why it is not the game's folder} | {} is the folder of {}"};
inline constexpr RefusalCode kMoveIntoSource{"MOVE_INTO_SOURCE",
                                             "IO error: Destination must not be inside the source folder"};
inline constexpr RefusalCode kMoveFailed{"MOVE_FAILED", "IO error: {}"};
inline constexpr RefusalCode kUninstallPathRefused{"UNINSTALL_PATH_REFUSED",
                                                   "{why the path is no folder inside an install location} | "
                                                   "IO error: Install path must not be or contain an install root"};
inline constexpr RefusalCode kUninstallGameInUse{"UNINSTALL_GAME_IN_USE",
                                                 "IO error: Cannot uninstall {} while it is {}"};
inline constexpr RefusalCode kUninstallNotGameFolder{"UNINSTALL_NOT_GAME_FOLDER",
                                                     "IO error: {why it is not the game's folder}"};
inline constexpr RefusalCode kUninstallFailed{"UNINSTALL_FAILED", "IO error: {}"};

// ---- Downloads: a start refused, and a download's failure (the download-complete event, the
// progress and the download queue carry its code; the HTTP status beside it where the server
// answered)

inline constexpr RefusalCode kDownloadPathRefused{"DOWNLOAD_PATH_REFUSED",
                                                  "{why the path is no folder inside an install location}"};
inline constexpr RefusalCode kGameNotFound{"GAME_NOT_FOUND", "Game not found: {}"};
inline constexpr RefusalCode kInstallPathNotSaved{"INSTALL_PATH_NOT_SAVED",
                                                  "{why the game's install path could not be saved}"};
inline constexpr RefusalCode kDownloadHttpStatus{"DOWNLOAD_HTTP_STATUS", "HTTP error: {}"};
inline constexpr RefusalCode kDownloadNetwork{"DOWNLOAD_NETWORK", "HTTP error: {}"};
inline constexpr RefusalCode kDownloadHttp{"DOWNLOAD_HTTP", "HTTP error: {}"};
inline constexpr RefusalCode kDownloadIo{"DOWNLOAD_IO", "IO error: {}"};
inline constexpr RefusalCode kDownloadHashMismatch{"DOWNLOAD_HASH_MISMATCH", "Hash mismatch: expected {}, got {}"};
inline constexpr RefusalCode kDownloadCancelled{"DOWNLOAD_CANCELLED", "Download cancelled"};
inline constexpr RefusalCode kDownloadPaused{"DOWNLOAD_PAUSED", "Download paused"};
inline constexpr RefusalCode kDownloadInProgress{"DOWNLOAD_IN_PROGRESS", "Download already in progress"};
inline constexpr RefusalCode kDownloadNotFound{"DOWNLOAD_NOT_FOUND", "Download not found for game: {}"};
inline constexpr RefusalCode kDownloadInsufficientDiskSpace{
    "DOWNLOAD_INSUFFICIENT_DISK_SPACE", "Insufficient disk space: need {} bytes, only {} available"};
inline constexpr RefusalCode kDownloadDiskSpaceCheckFailed{"DOWNLOAD_DISK_SPACE_CHECK_FAILED",
                                                           "Disk space check failed: {}"};
inline constexpr RefusalCode kDownloadDiskFull{"DOWNLOAD_DISK_FULL", "Disk full during download: {}"};
inline constexpr RefusalCode kDownloadGameInUse{"DOWNLOAD_GAME_IN_USE", "Cannot download {} while it is {}"};

// ---- One game per folder: the folder a download, a repair or a resumed download writes a game
// into, and the destination of a move

inline constexpr RefusalCode kFolderIsLocation{"FOLDER_IS_LOCATION",
                                               "{} is an install location or holds one: choose a folder inside it"};
inline constexpr RefusalCode kFolderOfAnotherGame{"FOLDER_OF_ANOTHER_GAME", "{} is already the folder of {}"};
inline constexpr RefusalCode kFolderInsideGame{"FOLDER_INSIDE_GAME",
                                               "{} is inside the folder of {} | {} is inside the game folder {}"};
inline constexpr RefusalCode kFolderHoldsGame{"FOLDER_HOLDS_GAME", "{} holds the folder of {}"};

// ---- Verifying a game

inline constexpr RefusalCode kVerifyPathRefused{"VERIFY_PATH_REFUSED",
                                                "{why the path is no folder inside an install location}"};
inline constexpr RefusalCode kVerifyIo{"VERIFY_IO", "IO error: {}"};
inline constexpr RefusalCode kVerifyNoHashFile{"VERIFY_NO_HASH_FILE", "No hashes.json found at install path"};
inline constexpr RefusalCode kVerifyBadHashFile{"VERIFY_BAD_HASH_FILE", "Failed to parse hashes.json: {}"};
inline constexpr RefusalCode kVerifyCancelled{"VERIFY_CANCELLED", "Verification cancelled"};
inline constexpr RefusalCode kVerifyNotInstalled{"VERIFY_NOT_INSTALLED", "Game not installed at path: {}"};
inline constexpr RefusalCode kVerifyInProgress{"VERIFY_IN_PROGRESS", "Verification already in progress for {}"};

// ---- Repairing a game's files (repair_corrupted, which verifies the game first, and
// repair_specific_files, the files a caller names; the folder gate's refusals keep their own codes)

inline constexpr RefusalCode kRepairFileNotListed{
    "REPAIR_FILE_NOT_LISTED",
    "Cannot repair {}: the game's hash file does not list it | Cannot repair {}: it is one of the launcher's own "
    "records | Cannot repair {}: the game's hash file lists it with another hash or size"};
inline constexpr RefusalCode kRepairFailed{
    "REPAIR_FAILED",
    "{why the path is no folder inside an install location} | Repair already in progress for {} | Cannot repair {} "
    "while it is {} | Verification failed: {} | IO error: {} | No hashes.json found at install path | Failed to "
    "parse hashes.json: {} | Repair cancelled | No issues to repair"};

// ---- Exports: the activity log, the logs, the configuration and the diagnostic bundle written
// to a file, and the files the page hands over as downloads

inline constexpr RefusalCode kExportIntoLauncherFolder{"EXPORT_INTO_LAUNCHER_FOLDER",
                                                       "Cannot export to {}: the launcher keeps its own files in {}"};
inline constexpr RefusalCode kExportIntoGameFolder{"EXPORT_INTO_GAME_FOLDER",
                                                   "Cannot export to {}: it is inside the game folder {}"};
inline constexpr RefusalCode kExportFailed{"EXPORT_FAILED",
                                           "Failed to write file: {} | Failed to export events: {} | IO error: {} | "
                                           "JSON error: {} | Log directory not found"};

// ---- Launching a game (the launch issues)

inline constexpr RefusalCode kGameNotInstalled{"GAME_NOT_INSTALLED", "Game is not installed"};
inline constexpr RefusalCode kGameBusy{"GAME_BUSY",
                                       "Game is currently downloading | Game download is paused | "
                                       "Game is currently updating | Game has an error | Game is being repaired | "
                                       "Game is being moved | Game is being uninstalled | Game is busy"};
inline constexpr RefusalCode kMissingAccount{"MISSING_ACCOUNT", "No account selected"};
inline constexpr RefusalCode kInstallPathMissing{"INSTALL_PATH_MISSING", "Game installation path not found"};
inline constexpr RefusalCode kInstallPathInvalid{"INSTALL_PATH_INVALID", "Game installation path is invalid"};
inline constexpr RefusalCode kExecutableMissing{"EXECUTABLE_MISSING", "Game executable not found"};
inline constexpr RefusalCode kPermissionDenied{"PERMISSION_DENIED", "Permission denied"};
inline constexpr RefusalCode kNoAccounts{"NO_ACCOUNTS", "No accounts available"};
inline constexpr RefusalCode kAccountInUse{"ACCOUNT_IN_USE",
                                           "Account is already in use | Account {} is already in use"};
inline constexpr RefusalCode kNoAvailableAccount{"NO_AVAILABLE_ACCOUNT", "All accounts are in use"};
inline constexpr RefusalCode kRpcStartFailed{"RPC_START_FAILED", "Unable to start {} RPC server on {}. {}"};
inline constexpr RefusalCode kRpcHandshakeTimeout{"RPC_HANDSHAKE_TIMEOUT",
                                                  "RPC handshake timed out after {} seconds for instance {}."};
inline constexpr RefusalCode kGameAlreadyRunning{"GAME_ALREADY_RUNNING", "Game {} is already running"};
inline constexpr RefusalCode kLaunchFailed{"LAUNCH_FAILED", "Failed to launch game: {}"};

// ---- Launching a game for several accounts (batch_launch_game). An unknown game is GAME_NOT_FOUND;
// a game-level check that fails sends its launch issue's code (and its variant) beside
// "Preflight failed: {}"

inline constexpr RefusalCode kNoAccountsProvided{"NO_ACCOUNTS_PROVIDED", "No accounts provided for batch launch"};
inline constexpr RefusalCode kNoLaunchableAccount{"NO_LAUNCHABLE_ACCOUNT", "No available accounts for this game"};

// ---- The launcher's own update (download_update, install_update, download_and_install_update)

inline constexpr RefusalCode kUpdateWrongStatus{
    "UPDATE_WRONG_STATUS",
    "Cannot download update: current status is {} | Cannot install update: current status is {} | "
    "Cannot download and install: current status is {}"};
inline constexpr RefusalCode kUpdateUnverified{"UPDATE_UNVERIFIED",
                                               "{what failed}: {why the release did not check out}"};
inline constexpr RefusalCode kUpdateFailed{"UPDATE_FAILED", "{what failed}: {why}"};

}  // namespace codes

// Every code, group by group as above.
inline constexpr std::array kRefusalCodes{
    codes::kLocationNotAbsolute,
    codes::kLocationTraversal,
    codes::kLocationNotFolder,
    codes::kLocationUnreadable,
    codes::kLocationIsRoot,
    codes::kLocationHoldsHome,
    codes::kLocationHoldsSystem,
    codes::kLocationInSystem,
    codes::kLocationHoldsTemp,
    codes::kLocationInGameFolder,
    codes::kLocationExists,
    codes::kLocationNotCreated,
    codes::kLocationLast,
    codes::kLocationNotFound,
    codes::kSettingsNotSaved,
    codes::kAuthServerFailed,
    codes::kDeviceIdFailed,
    codes::kApiNotConfigured,
    codes::kBrowserFailed,
    codes::kSignInCancelled,
    codes::kNetworkError,
    codes::kUnauthorized,
    codes::kBadRequest,
    codes::kNotFound,
    codes::kTwoFactorRequired,
    codes::kServerError,
    codes::kNotAuthenticated,
    codes::kNoWebAccount,
    codes::kInvalidArgument,
    codes::kAccountNotFound,
    codes::kMoveDestinationExists,
    codes::kMoveSourceChanged,
    codes::kMoveGameInUse,
    codes::kMovePathRefused,
    codes::kMoveNotGameFolder,
    codes::kMoveIntoSource,
    codes::kMoveFailed,
    codes::kUninstallPathRefused,
    codes::kUninstallGameInUse,
    codes::kUninstallNotGameFolder,
    codes::kUninstallFailed,
    codes::kDownloadPathRefused,
    codes::kGameNotFound,
    codes::kInstallPathNotSaved,
    codes::kDownloadHttpStatus,
    codes::kDownloadNetwork,
    codes::kDownloadHttp,
    codes::kDownloadIo,
    codes::kDownloadHashMismatch,
    codes::kDownloadCancelled,
    codes::kDownloadPaused,
    codes::kDownloadInProgress,
    codes::kDownloadNotFound,
    codes::kDownloadInsufficientDiskSpace,
    codes::kDownloadDiskSpaceCheckFailed,
    codes::kDownloadDiskFull,
    codes::kDownloadGameInUse,
    codes::kFolderIsLocation,
    codes::kFolderOfAnotherGame,
    codes::kFolderInsideGame,
    codes::kFolderHoldsGame,
    codes::kVerifyPathRefused,
    codes::kVerifyIo,
    codes::kVerifyNoHashFile,
    codes::kVerifyBadHashFile,
    codes::kVerifyCancelled,
    codes::kVerifyNotInstalled,
    codes::kVerifyInProgress,
    codes::kRepairFileNotListed,
    codes::kRepairFailed,
    codes::kExportIntoLauncherFolder,
    codes::kExportIntoGameFolder,
    codes::kExportFailed,
    codes::kGameNotInstalled,
    codes::kGameBusy,
    codes::kMissingAccount,
    codes::kInstallPathMissing,
    codes::kInstallPathInvalid,
    codes::kExecutableMissing,
    codes::kPermissionDenied,
    codes::kNoAccounts,
    codes::kAccountInUse,
    codes::kNoAvailableAccount,
    codes::kRpcStartFailed,
    codes::kRpcHandshakeTimeout,
    codes::kGameAlreadyRunning,
    codes::kLaunchFailed,
    codes::kNoAccountsProvided,
    codes::kNoLaunchableAccount,
    codes::kUpdateWrongStatus,
    codes::kUpdateUnverified,
    codes::kUpdateFailed,
};

}  // namespace kestro::dispatch
