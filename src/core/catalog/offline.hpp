#pragma once

namespace kestro::settings {
struct Settings;
}  // namespace kestro::settings

namespace kestro::catalog {

// Whether the catalogue must make no network request: the setting `offlineMode` (the settings
// file is read again on every call), or KESTRO_LAUNCHER_OFFLINE_MODE switched on ("1", "on",
// "yes" or "true", trimmed, in any letter case). Runs on the calling thread.
bool is_offline_mode();
// The same rule with settings already read.
bool offline_mode_enabled(const settings::Settings& settings);

}  // namespace kestro::catalog
