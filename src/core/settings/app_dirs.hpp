#pragma once

// The two per-user folders every store lives in. Both read the environment afresh on each call
// and create nothing.

#include <filesystem>
#include <optional>

namespace kestro::settings {

// The configuration folder (settings, session, accounts, queue, activity, telemetry):
// KESTRO_LAUNCHER_CONFIG_DIR trimmed of white space at both ends when something remains, else
// "kestro-launcher" in the roaming folder. None when neither applies; the stores then report
// PersistError::config_dir_not_found().
std::optional<std::filesystem::path> config_dir();

// The data folder (catalogue, caches, repositories, logs): KESTRO_LAUNCHER_DATA_DIR verbatim
// when it is set (an empty value counts as set and names the working folder), else
// "com.kestro.launcher" in the roaming folder. None when neither applies.
std::optional<std::filesystem::path> data_dir();

}  // namespace kestro::settings
