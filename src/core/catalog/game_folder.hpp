#pragma once

// What makes a folder a game's install folder before a move or an uninstall removes it: the
// game's stored install path names it, or it holds the records the launcher writes into every
// folder it installs. A path the UI names is otherwise just a folder inside an install root,
// which may be anything the user keeps there.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalog/errors.hpp"
#include "core/catalog/game_settings.hpp"
#include "core/settings/install_guard.hpp"
#include "core/util/expected.hpp"

namespace kestro::catalog {

class RepoState;

// The hash file a download leaves in every install folder it completes.
inline constexpr std::string_view kHashFileName = settings::kInstallRecordNames[0];
// The version record beside it, and its member that names the game installed (written by every
// download; older records lack it).
inline constexpr std::string_view kVersionRecordName = settings::kInstallRecordNames[1];
inline constexpr std::string_view kInstalledGameKey = "gameUid";

// The uid the version record of a folder names: none when the record is missing, unreadable or
// names no game. Read on the calling thread; never follows a link at the record's name.
std::optional<std::string> installed_game_uid(const std::filesystem::path& folder);
// The same of the open folder `fd`.
std::optional<std::string> installed_game_uid_at(int fd);

// Whether a folder holds a hash file or a version record (as regular files, not links).
bool holds_install_records(const std::filesystem::path& folder);
// The same of the open folder `fd`.
bool holds_install_records_at(int fd);
// Whether the open folder `dir` holds a regular file (not a link) named `name`.
bool holds_regular_file(int dir, std::string_view name);

// The game's settings as its file holds them; none when there is no file.
Expected<std::optional<GameSettings>, RepositoryError> read_game_settings_file(std::string_view game_uid);

// The game's stored install path, trimmed: from the list when it holds the game, else from the
// game's settings file (no refresh has run yet). Empty when there is none or it cannot be read.
std::string stored_install_path(const RepoState& state, std::string_view game_uid);

// Succeeds when the resolved folder `resolved` is the resolved `stored` install path or holds
// a ".hashes.json" or ".version.json" file; otherwise an "invalid input" error saying so.
Expected<void, util::IoError> check_game_folder(const std::filesystem::path& resolved, std::string_view stored);

}  // namespace kestro::catalog
