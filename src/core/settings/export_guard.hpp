#pragma once

// The one way an export reaches the disk: every file written at a place the user names (the
// activity log, the logs, the configuration and the diagnostic bundle, and the files the page
// hands over as downloads) is checked and written here, so none of them replaces what the
// launcher keeps or a game's files. A file the player picks in a save dialog could otherwise be
// the settings, the play sessions or a game's records, replaced by an export with nothing left of
// them.
//
// The destination's folder is opened once, as the system itself follows the path (a link is
// followed before the ".." after it), and that open folder is what is looked at and what the file
// is written into: the check sees the very folder the write uses, whatever becomes of the names
// that led to it meanwhile. A folder is told by its identity (device and inode), never by how its
// path is spelt.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/dispatch/rejection.hpp"
#include "core/util/expected.hpp"
#include "core/util/folder_fd.hpp"
#include "core/util/io_error.hpp"

namespace kestro::settings {

struct ExportTargetOptions {
  // Missing folders above the destination are made, each looked at before it is made.
  bool make_folders = false;
  // When the destination is an existing folder, the file is written inside it under this name;
  // when empty, the destination is always the file itself.
  std::string name_in_folder;
};

// A failure of the file system, the path or the target, and the file it stopped: the destination
// as given while it is opened, the target's path once it is written (empty where the failure is no
// fault of the place, such as a file of the page that never came).
struct ExportFailure {
  util::IoError error;
  std::filesystem::path path;
};

// Why nothing was written: a refusal (EXPORT_INTO_LAUNCHER_FOLDER, EXPORT_INTO_GAME_FOLDER) or
// a failure.
using ExportError = std::variant<dispatch::Rejection, ExportFailure>;

// How a failed export's text opens, unless its command words it otherwise (the diagnostics' exports
// say "IO error: {}").
inline constexpr std::string_view kExportWriteFailed = "Failed to write file: ";

// Why an export was not written, as every caller answers it: a refusal as it is; a failure as
// EXPORT_FAILED, `opening` and the failure's text, which, where the page has words for what the
// system met, names it ("variant") and the file ("path"), so the page tells the whole reason in
// the player's language (dispatch::os_error_refusal).
dispatch::Rejection export_rejection(const ExportError& error, std::string_view opening = kExportWriteFailed);

// A checked destination: the folder it writes into, open, and the name it writes there.
class ExportTarget {
 public:
  // The file as answers and logs show it: the destination as given, or the name inside it.
  const std::filesystem::path& path() const noexcept { return path_; }

  // Replaces the file with `bytes` in the folder that was checked, in one atomic step (a
  // temporary beside it, flushed, renamed over it, the folder flushed), so a failed or
  // interrupted export leaves the old file or the new one, whole. A target that exists and is not
  // a regular file (a link is followed to see what it is) is refused with EISDIR for a folder and
  // EEXIST for anything else ("Export target is not a regular file: {}"): an export must not stand
  // in for a device, a pipe or a folder. A link at the name is replaced by the file, never written
  // through.
  Expected<void, ExportFailure> write(std::string_view bytes) const;

 private:
  friend Expected<ExportTarget, ExportError> open_export_target(const std::filesystem::path& destination,
                                                                const ExportTargetOptions& options);
  util::UniqueFd folder_;
  std::string name_;
  std::filesystem::path path_;
};

// Opens the folder an export to `destination` writes into and checks it. The path is taken only as
// the user would read it: whole (a NUL would cut it short where the system reads it: EINVAL
// "Export path contains a NUL character") and absolute (a relative one would land wherever the
// launcher happens to run: EINVAL "Export path is not absolute: '{}'"). Without make_folders a
// missing folder fails ("cannot create a file in {folder}: ..."). Refused, with the destination as
// given and the place it would reach:
// - EXPORT_INTO_LAUNCHER_FOLDER: the folder written into, or one above it, is a folder of the
//   launcher's (launcher_places: the configuration, data and log folders, each game's settings
//   among them, the launch identity's and the client key's); the file is one the launcher keeps
//   in a folder it shares (the start-on-boot entry, the telemetry file of last resort), the same
//   entry or the same file under another name; or it, or a folder about to be made, stands where
//   a place of the launcher's that does not exist yet would be made. A place given as a relative
//   path (a relative KESTRO_LOG_DIR) is the folder of that name in the working folder, where the
//   launcher writes into it.
// - EXPORT_INTO_GAME_FOLDER: the folder written into, or one above it, is a game's folder: it
//   holds an install's hash file or version file (settings::kInstallRecordNames), or it is one of
//   the game folders the sources below give (add_game_folders_source), naming the nearest; or it,
//   or a folder about to be made, stands where one of those game folders that does not exist yet
//   would be made.
// Queries the file system on the calling thread and may make folders; writes no file.
Expected<ExportTarget, ExportError> open_export_target(const std::filesystem::path& destination,
                                                       const ExportTargetOptions& options = {});

// The game folders that hold no records yet, which the guard cannot tell by what they hold: a
// first download fills its folder for minutes before it writes its records, and one cut off
// leaves the folder without them. The catalogue, which knows them (the folders claimed for a
// game's work now, the listed games' stored install folders), adds a source of them when it is
// set up, and every check asks every source afresh; a folder that is there is matched by identity,
// one that is not (a move's destination while its copy is made under another name, a stored folder
// gone) by where it would be made. A source answers none once what it reads from is gone, and is
// then dropped.
using GameFoldersSource = std::function<std::optional<std::vector<std::filesystem::path>>()>;
void add_game_folders_source(GameFoldersSource source);

}  // namespace kestro::settings
