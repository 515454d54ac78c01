#pragma once

// Start-on-boot: one string value "Kestro Launcher" in the per-user startup key, holding the
// launcher's command line, kept in line with the setting `startOnBoot` by the settings changes.

#include <string>
#include <string_view>

#include "core/util/expected.hpp"
#include "core/util/io_error.hpp"
#include "platform/startup_registry.hpp"

namespace kestro::settings {

inline constexpr std::string_view kStartupValueName = "Kestro Launcher";

// KESTRO_LAUNCHER_STARTUP_REGISTRY_KEY verbatim when it is set and valid UTF-8, else the Run key.
// Read afresh on every call.
std::string startup_registry_key();

// The desktop launcher: the "kestro-launcher" executable in the running program's folder.
Expected<std::string, util::IoError> launcher_executable_path();

// The executable path (KESTRO_LAUNCHER_STARTUP_EXE untrimmed when it is not blank, else the
// "kestro-launcher" executable in the running program's folder), wrapped in double quotes when it
// holds a space or a tab; nothing inside is escaped.
Expected<std::string, util::IoError> startup_command_line();

// When `enabled`, writes the value unless it is present and holds exactly the command line (a
// value naming another program is rewritten); when not, removes it if present. Every failure, of
// a removal too, is "IO error: " and the system error text. Callers run it under the settings
// lock, together with the save of the record it follows.
Expected<void, std::string> apply_start_on_boot(platform::StartupRegistry& registry, bool enabled);
// The same on the session's autostart entries.
Expected<void, std::string> apply_start_on_boot(bool enabled);

}  // namespace kestro::settings
