#pragma once

// Where an export must never write: the folders the launcher keeps its own files in and every
// game's folder. A file the player picks in a save dialog could otherwise be the settings, the
// play sessions or a game's settings, replaced by an export with nothing left of them.

#include <filesystem>
#include <optional>

#include "core/dispatch/rejection.hpp"

namespace kestro::settings {

// Refuses an export's destination (the file it writes, or the folder it writes its file into
// under a default name) that is, or lies inside:
// - a folder of the launcher's (launcher_places: the configuration, data and log folders, each
//   game's settings among them, the launch identity's and the client key's), or one of the files
//   it keeps in a folder it shares (the start-on-boot entry): EXPORT_INTO_LAUNCHER_FOLDER, naming
//   the folder;
// - a game's folder, one holding an install's hash file (".hashes.json") or version file
//   (".version.json"), at any level above: EXPORT_INTO_GAME_FOLDER.
// The path is looked at as given and with its links resolved, so that neither a link nor ".."
// leads an export there. None when the export may go there. Queries the file system.
std::optional<dispatch::Rejection> export_destination_refusal(const std::filesystem::path& destination);

}  // namespace kestro::settings
