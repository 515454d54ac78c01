#pragma once

// The launcher's one settings record and its forms:
//   text form     parse_settings_json      the settings file
//   value form    settings_from_value      the `settings` argument of the update commands
//   pretty form   settings_to_pretty_json  the settings file (written by save_settings)
//   compact form  settings_to_ipc_json     the replies to the UI
//   export form   settings_to_export       the configuration export
//
// The read shape (called SettingsWire in reading errors) has the same 35 keys, each optional:
// a key that is absent or null keeps the value of `settings_default`, a present one replaces it
// whole (nested records are never merged member by member). Every read ends with
// `normalize_install_locations`. There is no shared copy: every user reads the file again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/codec.hpp"
#include "core/json/error.hpp"
#include "core/settings/dashboard.hpp"
#include "core/settings/install_location.hpp"
#include "core/settings/preferences.hpp"
#include "core/settings/ui_preferences.hpp"
#include "core/util/expected.hpp"

namespace kestro::settings {

struct Settings {
  std::string language = "fr";
  bool start_on_boot = false;
  bool minimize_to_tray = true;
  bool check_updates_on_start = true;
  std::filesystem::path install_path;
  // KiB/s; none (and 0) means no limit.
  std::optional<std::uint64_t> max_download_speed;
  std::uint8_t concurrent_downloads = 4;
  std::uint8_t max_download_cpu_usage = 100;
  BandwidthSchedule bandwidth_schedule;
  std::vector<InstallLocation> install_locations;
  bool close_on_launch = false;
  std::uint8_t max_concurrent_accounts = 8;
  bool enable_animations = true;
  bool reduced_motion = false;
  bool compact_sidebar = false;
  bool compact_panels = false;
  bool pre_release_view_enabled = true;
  bool high_contrast = false;
  std::uint8_t font_scale = 100;
  AccountsPanelMode accounts_panel_mode = AccountsPanelMode::Single;
  AccountsPreferences accounts_preferences;
  bool debug_mode = false;
  bool hardware_acceleration = true;
  LogFormat log_format = LogFormat::Text;
  std::uint64_t log_max_size_mb = 10;
  std::uint8_t log_max_files = 5;
  bool offline_mode = false;
  LibraryPreferences library_preferences;
  NotificationPreferences notification_preferences;
  TelemetryPreferences telemetry_preferences;
  QuickActionsPreferences quick_actions_preferences;
  DashboardWidgetPreferences dashboard_widget_preferences;
  ThemePersonalizationPreferences theme_personalization_preferences;
  OnboardingPreferences onboarding_preferences;
  UiPreferences ui_preferences;

  bool operator==(const Settings&) const = default;
};

// The built-in defaults: `installPath` and the single "default" location are both the default
// install folder, computed afresh on each call.
Settings settings_default();

Settings json_default(const Settings*);
constexpr auto json_record(const Settings*) {
  using R = Settings;
  return json::record<R>(
             "SettingsWire", json::field("language", &R::language).optional(),
             json::field("startOnBoot", &R::start_on_boot).optional(),
             json::field("minimizeToTray", &R::minimize_to_tray).optional(),
             json::field("checkUpdatesOnStart", &R::check_updates_on_start).optional(),
             json::field("installPath", &R::install_path).optional(),
             json::field("maxDownloadSpeed", &R::max_download_speed).optional(),
             json::field("concurrentDownloads", &R::concurrent_downloads).optional(),
             json::field("maxDownloadCpuUsage", &R::max_download_cpu_usage).optional(),
             json::field("bandwidthSchedule", &R::bandwidth_schedule).optional(),
             json::field("installLocations", &R::install_locations).optional(),
             json::field("closeOnLaunch", &R::close_on_launch).optional(),
             json::field("maxConcurrentAccounts", &R::max_concurrent_accounts).optional(),
             json::field("enableAnimations", &R::enable_animations).optional(),
             json::field("reducedMotion", &R::reduced_motion).optional(),
             json::field("compactSidebar", &R::compact_sidebar).optional(),
             json::field("compactPanels", &R::compact_panels).optional(),
             json::field("preReleaseViewEnabled", &R::pre_release_view_enabled).optional(),
             json::field("highContrast", &R::high_contrast).optional(),
             json::field("fontScale", &R::font_scale).optional(),
             json::field("accountsPanelMode", &R::accounts_panel_mode).optional(),
             json::field("accountsPreferences", &R::accounts_preferences).optional(),
             json::field("debugMode", &R::debug_mode).optional(),
             json::field("hardwareAcceleration", &R::hardware_acceleration).optional(),
             json::field("logFormat", &R::log_format).optional(),
             json::field("logMaxSizeMb", &R::log_max_size_mb).optional(),
             json::field("logMaxFiles", &R::log_max_files).optional(),
             json::field("offlineMode", &R::offline_mode).optional(),
             json::field("libraryPreferences", &R::library_preferences).optional(),
             json::field("notificationPreferences", &R::notification_preferences).optional(),
             json::field("telemetryPreferences", &R::telemetry_preferences).optional(),
             json::field("quickActionsPreferences", &R::quick_actions_preferences).optional(),
             json::field("dashboardWidgetPreferences", &R::dashboard_widget_preferences).optional(),
             json::field("themePersonalizationPreferences", &R::theme_personalization_preferences).optional(),
             json::field("onboardingPreferences", &R::onboarding_preferences).optional(),
             json::field("uiPreferences", &R::ui_preferences).optional())
      .write_nulls();
}

// The longest text a settings record takes from a command (a path, a search, a name, a key of a
// map): a record is written whole at every change, so one oversized text would make every later
// save of the page fail; far below the settings file's limit, far above any real value.
inline constexpr std::size_t kSettingsTextMaxBytes = 4096;

// Refuses a record holding a longer text, naming where: "text at
// /uiPreferences/library/recentSearches/0 is 900000 bytes, more than 4096"; and a language a game
// would refuse ("Invalid language: holds a control character").
Expected<void, std::string> check_settings_texts(const Settings& settings);

// Reads the whole text of a settings document (the settings file).
Expected<Settings, json::Error> parse_settings_json(std::string_view text);
// Reads an already parsed settings document (a command argument): members are taken in
// ascending byte order of their names and errors carry no position.
Expected<Settings, json::Error> settings_from_value(const nlohmann::json& value);

// The writers fail only for a path that is not valid UTF-8 ("path contains invalid UTF-8
// characters"), and then produce no text at all.
Expected<std::string, json::Error> settings_to_ipc_json(const Settings& settings);
Expected<std::string, json::Error> settings_to_pretty_json(const Settings& settings);
// A JSON value whose objects list their members sorted by name.
Expected<nlohmann::json, json::Error> settings_to_export(const Settings& settings);

}  // namespace kestro::settings
