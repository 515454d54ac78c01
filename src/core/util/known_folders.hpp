#pragma once

#include <filesystem>
#include <optional>

namespace kestro::util {

// The per-user folders that stand in for the desktop's known folders. A folder that cannot be
// resolved is reported as absent so callers can say "directory not found".

// Roaming application data: $XDG_CONFIG_HOME, else $HOME/.config.
std::optional<std::filesystem::path> roaming_app_data_dir();
// Local application data: $XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::filesystem::path> local_app_data_dir();
// Temporary files: $TMPDIR, else /tmp.
std::filesystem::path temp_dir();

}  // namespace kestro::util
