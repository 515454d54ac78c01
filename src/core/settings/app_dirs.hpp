#pragma once

// The per-user folders the launcher's stores live in, and the one list of every place it keeps
// one (launcher_places). Each reads the environment afresh on each call and creates nothing.

#include <filesystem>
#include <optional>
#include <vector>

namespace kestro::settings {

// The configuration folder (settings, session, accounts, queue, activity, telemetry):
// KESTRO_LAUNCHER_CONFIG_DIR trimmed of white space at both ends when something remains, else
// "kestro-launcher" in the roaming folder. None when neither applies; the stores then report
// PersistError::config_dir_not_found().
// The data folder (catalogue, caches, repositories): KESTRO_LAUNCHER_DATA_DIR by the same rule,
// else roaming_launcher_dir(). A blank value names no folder (never the working folder).
// Both are absolute: a relative value is taken from the working folder. None when the working
// folder cannot be told for a relative value.
std::optional<std::filesystem::path> config_dir();
std::optional<std::filesystem::path> data_dir();

// "com.kestro.launcher" in the roaming folder: the data folder's default, and the folder of the
// launch identity file whatever KESTRO_LAUNCHER_DATA_DIR names. None when the roaming folder is
// unknown.
std::optional<std::filesystem::path> roaming_launcher_dir();

// The folder of the games' RPC client key: "kestro" in the roaming folder, in the temporary
// folder when the roaming folder is unknown.
std::filesystem::path client_key_dir();

// The telemetry store's file while the configuration folder is unknown: in the temporary folder.
std::filesystem::path telemetry_fallback_file();

// Every place the launcher keeps a store in, for the writes that must stay out of them (an
// export): the folders whose whole content is the launcher's (configuration, data, logs, the
// roaming folder's launcher folder, the client key's folder), and the files it keeps in folders
// it shares with other programs (the start-on-boot entry, the telemetry file of last resort).
// Folders and files that cannot be resolved are left out.
struct LauncherPlaces {
  std::vector<std::filesystem::path> folders;
  std::vector<std::filesystem::path> files;
};
LauncherPlaces launcher_places();

}  // namespace kestro::settings
