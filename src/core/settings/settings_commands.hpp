#pragma once

// What the settings commands of the UI do: read, replace and reset the record, the install
// locations, and clearing the assets cache. Every failure is the text the UI shows. Changes of
// the install locations go through `modify_settings`, so overlapping changes all land.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch/rejection.hpp"
#include "core/json/codec.hpp"
#include "core/json/shape.hpp"
#include "core/runtime/runtime.hpp"
#include "core/settings/settings.hpp"
#include "core/settings/settings_store.hpp"
#include "core/util/expected.hpp"

namespace kestro::dispatch {
class App;
class CommandTable;
}  // namespace kestro::dispatch

namespace kestro::settings {

inline constexpr std::string_view kSettingsCommandsLogTarget = "kestro_launcher_lib::commands::settings";

// The `settings` argument of update_settings and set_settings: read like settings_from_value
// (every key optional, over the defaults), then normalised.
struct SettingsArgument {
  Settings settings;
};

Task<Expected<Settings, std::string>> get_settings(Runtime& rt);
// Brings start-on-boot in line with the record, then saves it; nothing is saved when the
// start-on-boot step fails.
Task<Expected<void, std::string>> update_settings(Runtime& rt, Settings settings);
// Removes the start-on-boot entry (the defaults have it off), then saves the defaults.
Task<Expected<Settings, std::string>> reset_settings(Runtime& rt);
Task<Expected<std::string, std::string>> get_install_path(Runtime& rt);
// The shell's folder picker; the dialog waits on a blocking thread, never on a runtime worker.
// "No folder selected" when it was cancelled.
Task<Expected<std::string, std::string>> select_install_folder(dispatch::App& app);

Task<Expected<std::vector<InstallLocation>, std::string>> get_install_locations(Runtime& rt);
// Whether a folder may be an install location, before anything is saved (the install dialog asks
// when the player picks one): add_install_location's refusals of the folder itself, with their
// codes ("LOCATION_NOT_ABSOLUTE", "LOCATION_TRAVERSAL", "LOCATION_NOT_FOLDER",
// "LOCATION_UNREADABLE", install_location_refusal's). A location already listed is accepted.
Task<Expected<void, dispatch::Rejection>> check_install_location(Runtime& rt, std::string path);
// Refuses a relative path, one with "..", anything that is not a folder, the folders that can
// never be locations (install_location_refusal), then a duplicate; the folder is made only after
// every check passed. Each refusal has its code: "LOCATION_NOT_ABSOLUTE", "LOCATION_TRAVERSAL",
// "LOCATION_NOT_FOLDER", "LOCATION_UNREADABLE", install_location_refusal's, "LOCATION_EXISTS",
// "LOCATION_NOT_CREATED", "SETTINGS_NOT_SAVED".
Task<Expected<InstallLocation, dispatch::Rejection>> add_install_location(Runtime& rt, std::string name,
                                                                          std::string path);
// "LOCATION_LAST" for the last location, "LOCATION_NOT_FOUND" for an id no location has (the
// default and the rename; a removal of an unknown id changes nothing), "SETTINGS_NOT_SAVED" when
// the store cannot be read or written.
Task<Expected<void, dispatch::Rejection>> remove_install_location(Runtime& rt, std::string location_id);
Task<Expected<void, dispatch::Rejection>> set_default_install_location(Runtime& rt, std::string location_id);
Task<Expected<void, dispatch::Rejection>> update_install_location_name(Runtime& rt, std::string location_id,
                                                                       std::string name);
Task<Expected<InstallLocation, std::string>> get_default_install_location(Runtime& rt);

// What start-up found of an unreadable settings file (moved aside, the defaults in use), once;
// none after the first call and when the file was read.
std::optional<SettingsNotice> take_settings_notice(SettingsNoticeState& state);

// Adds the settings store's commands to the launcher's table.
void register_settings_commands(dispatch::CommandTable& table);

}  // namespace kestro::settings

namespace kestro::json {

template <>
struct Codec<settings::SettingsArgument> {
  static std::string expected() { return Codec<settings::Settings>::expected(); }
  static nlohmann::json shape(ShapeBook& book, Flow flow) { return shape_of<settings::Settings>(book, flow); }
  static void read(Reader& r, settings::SettingsArgument& out);
  static void write(Writer& w, const settings::SettingsArgument& v) { Codec<settings::Settings>::write(w, v.settings); }
};

}  // namespace kestro::json
