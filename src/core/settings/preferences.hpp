/*
 * Declares plain value records for the preferences and pairs each record and enumeration with a
 * function that maps it to JSON. The pairing is by overload: json_record and json_enum take an
 * unnamed pointer whose type picks the function and whose value is not read, so no object is
 * needed. Defaults live in the member initialisers alone; the field lists mark members as
 * defaulted without repeating the values. Equality is member by member, so a member added to a
 * struct joins the comparison by itself, but it reaches JSON only once the field list names it
 * too.
 */
#pragma once

// The small preference records of the settings record: notifications, telemetry, the bandwidth
// schedule, library and accounts sorting, theme with profile, onboarding, and the two top-level
// enumerations. None of their members is required: a member left out of a present record (or off
// the end of its array form) takes the default below, while null is refused except where the
// member is typed "or null" (std::optional).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"

namespace kestro::settings {

enum class AccountsPanelMode : std::uint8_t { Single, Split };
constexpr auto json_enum(const AccountsPanelMode*) {
  using E = AccountsPanelMode;
  // The quoted texts are the JSON form. An enumerator can be renamed without touching stored
  // records, while a changed text would no longer match what older records hold.
  return json::enumeration<E>("AccountsPanelMode", std::pair{"single", E::Single}, std::pair{"split", E::Split});
}

enum class LogFormat : std::uint8_t { Text, Json };
constexpr auto json_enum(const LogFormat*) {
  using E = LogFormat;
  return json::enumeration<E>("LogFormat", std::pair{"text", E::Text}, std::pair{"json", E::Json});
}

enum class LibraryStatusFilter : std::uint8_t { Installed, NotInstalled, Downloading, Paused };
constexpr auto json_enum(const LibraryStatusFilter*) {
  using E = LibraryStatusFilter;
  // The texts here are hyphenated ("not-installed"), unlike the sort orders below, which use
  // "lastPlayed" style. They must match to the letter, so a new entry should follow the spelling
  // of its own enumeration.
  return json::enumeration<E>("LibraryStatusFilter", std::pair{"installed", E::Installed},
                              std::pair{"not-installed", E::NotInstalled}, std::pair{"downloading", E::Downloading},
                              std::pair{"paused", E::Paused});
}

// "mostPlayed" is one of the library's own orders: a record that refused it would make every
// later settings write from the page fail once the user chose it.
enum class LibrarySortBy : std::uint8_t { Alpha, LastPlayed, MostPlayed, LastUpdated, Size };
constexpr auto json_enum(const LibrarySortBy*) {
  using E = LibrarySortBy;
  // Adding an enumerator is not enough: without a pair in this list the new order has no text to
  // be read from or written as.
  return json::enumeration<E>("LibrarySortBy", std::pair{"alpha", E::Alpha}, std::pair{"lastPlayed", E::LastPlayed},
                              std::pair{"mostPlayed", E::MostPlayed}, std::pair{"lastUpdated", E::LastUpdated},
                              std::pair{"size", E::Size});
}

// The library's layout, kept so that the chosen layout survives a restart.
enum class LibraryViewMode : std::uint8_t { Large, Compact, List };
constexpr auto json_enum(const LibraryViewMode*) {
  using E = LibraryViewMode;
  return json::enumeration<E>("LibraryViewMode", std::pair{"large", E::Large}, std::pair{"compact", E::Compact},
                              std::pair{"list", E::List});
}

enum class AccountsSortBy : std::uint8_t { LastUsed, Name, InUse, Pinned };
constexpr auto json_enum(const AccountsSortBy*) {
  using E = AccountsSortBy;
  // These orders are separate from LibrarySortBy although both know a "last" order: "lastUsed"
  // belongs to accounts only and "lastPlayed" to the library only.
  return json::enumeration<E>("AccountsSortBy", std::pair{"lastUsed", E::LastUsed}, std::pair{"name", E::Name},
                              std::pair{"inUse", E::InUse}, std::pair{"pinned", E::Pinned});
}

// Complete is a step like the others, so a finished tour can be stored as a step and stays
// distinct from having no current step.
enum class TourStep : std::uint8_t { Welcome, Dashboard, Library, GameDetails, Accounts, Settings, Complete };
constexpr auto json_enum(const TourStep*) {
  using E = TourStep;
  return json::enumeration<E>("TourStep", std::pair{"welcome", E::Welcome}, std::pair{"dashboard", E::Dashboard},
                              std::pair{"library", E::Library}, std::pair{"game-details", E::GameDetails},
                              std::pair{"accounts", E::Accounts}, std::pair{"settings", E::Settings},
                              std::pair{"complete", E::Complete});
}

// Everything is on by default, so a record written before a member existed reads as if that
// notification had been left on.
struct NotificationPreferences {
  bool on_download_complete = true;
  bool on_update_available = true;
  bool enable_tray_notifications = true;
  // Last, so that the array form of older records keeps its meaning.
  bool on_game_launch = true;
  bool operator==(const NotificationPreferences&) const = default;
};
constexpr auto json_record(const NotificationPreferences*) {
  using R = NotificationPreferences;
  // In the array form the position carries the meaning, so this order must stay and new fields go
  // at the end. An older array [true, false, true] fills the first three members, giving
  // onUpdateAvailable false, and onGameLaunch keeps its default true.
  return json::record<R>("NotificationPreferences",
                         json::field("onDownloadComplete", &R::on_download_complete).defaulted(),
                         json::field("onUpdateAvailable", &R::on_update_available).defaulted(),
                         json::field("enableTrayNotifications", &R::enable_tray_notifications).defaulted(),
                         json::field("onGameLaunch", &R::on_game_launch).defaulted());
}

// Both are off unless the record says otherwise. Turning a default to true would also switch it on
// for stored records that merely leave the member out.
struct TelemetryPreferences {
  bool enable_usage_metrics = false;
  bool enable_crash_reports = false;
  bool operator==(const TelemetryPreferences&) const = default;
};
constexpr auto json_record(const TelemetryPreferences*) {
  using R = TelemetryPreferences;
  return json::record<R>("TelemetryPreferences",
                         json::field("enableUsageMetrics", &R::enable_usage_metrics).defaulted(),
                         json::field("enableCrashReports", &R::enable_crash_reports).defaulted());
}

// A daily window with its own download limit. Hours above 23 are kept as read; the speed limit
// treats them as 23.
struct BandwidthSchedule {
  bool enabled = false;
  // The default window starts at 22 and ends at 6, so it runs across midnight. Code testing an
  // hour must handle a start greater than the end; a plain start <= hour < end would match nothing
  // here.
  std::uint8_t start_hour = 22;
  std::uint8_t end_hour = 6;
  // KiB/s inside the window; 0 means no limit, none means maxDownloadSpeed applies there too.
  std::optional<std::uint64_t> limit_kbps;
  bool operator==(const BandwidthSchedule&) const = default;
};
constexpr auto json_record(const BandwidthSchedule*) {
  using R = BandwidthSchedule;
  // limitKbps is the one member here that may be null; the other three may be left out but not set
  // to null. Records in this group with an optional member are the ones that also ask for
  // write_nulls, so a new optional member elsewhere raises the same choice.
  return json::record<R>("BandwidthSchedule", json::field("enabled", &R::enabled).defaulted(),
                         json::field("startHour", &R::start_hour).defaulted(),
                         json::field("endHour", &R::end_hour).defaulted(),
                         json::field("limitKbps", &R::limit_kbps).defaulted())
      .write_nulls();
}

struct LibraryPreferences {
  // Empty by default. The list keeps order and duplicates, and equality sees both: {Installed,
  // Paused} and {Paused, Installed} compare as different preferences.
  std::vector<LibraryStatusFilter> status_filters;
  LibrarySortBy sort_by = LibrarySortBy::Alpha;
  bool sort_ascending = true;
  LibraryViewMode view_mode = LibraryViewMode::Large;
  bool operator==(const LibraryPreferences&) const = default;
};
constexpr auto json_record(const LibraryPreferences*) {
  using R = LibraryPreferences;
  // These names match the sort fields of AccountsPreferences, but the two "sortBy" members accept
  // different texts, so a value cannot be carried from one record to the other.
  return json::record<R>("LibraryPreferences", json::field("statusFilters", &R::status_filters).defaulted(),
                         json::field("sortBy", &R::sort_by).defaulted(),
                         json::field("sortAscending", &R::sort_ascending).defaulted(),
                         json::field("viewMode", &R::view_mode).defaulted());
}

struct AccountsPreferences {
  AccountsSortBy sort_by = AccountsSortBy::LastUsed;
  // Descending, unlike the library's default, because it goes with LastUsed: a descending order by
  // time puts the most recent first.
  bool sort_ascending = false;
  bool operator==(const AccountsPreferences&) const = default;
};
constexpr auto json_record(const AccountsPreferences*) {
  using R = AccountsPreferences;
  return json::record<R>("AccountsPreferences", json::field("sortBy", &R::sort_by).defaulted(),
                         json::field("sortAscending", &R::sort_ascending).defaulted());
}

struct UserProfile {
  std::string display_name = "Player";
  // No avatar is std::nullopt, which is not equal to an empty string; code that clears the avatar
  // should reset the optional rather than assign "".
  std::optional<std::string> avatar_url;
  std::string avatar_bg_color = "#D4AF37";
  bool operator==(const UserProfile&) const = default;
};
constexpr auto json_record(const UserProfile*) {
  using R = UserProfile;
  // Only avatarUrl accepts null. A profile holding just a displayName still gets no avatar and the
  // default background colour.
  return json::record<R>("UserProfile", json::field("displayName", &R::display_name).defaulted(),
                         json::field("avatarUrl", &R::avatar_url).defaulted(),
                         json::field("avatarBgColor", &R::avatar_bg_color).defaulted())
      .write_nulls();
}

struct ThemePersonalizationPreferences {
  bool immersive_mode = false;
  bool auto_extract_themes = true;
  // A nested record with its own defaults: when it is left out the whole default profile applies,
  // and when it is present but partial its missing members are filled one by one.
  UserProfile user_profile;
  bool operator==(const ThemePersonalizationPreferences&) const = default;
};
constexpr auto json_record(const ThemePersonalizationPreferences*) {
  using R = ThemePersonalizationPreferences;
  return json::record<R>("ThemePersonalizationPreferences",
                         json::field("immersiveMode", &R::immersive_mode).defaulted(),
                         json::field("autoExtractThemes", &R::auto_extract_themes).defaulted(),
                         json::field("userProfile", &R::user_profile).defaulted());
}

// The flags, the current step and the lists are stored independently. Nothing in the record ties
// has_completed_tour to current_tour_step, so code that changes one must decide about the other
// itself.
struct OnboardingPreferences {
  bool has_completed_onboarding = false;
  bool has_seen_welcome = false;
  bool has_completed_tour = false;
  // None is a different state from Welcome, although Welcome is the enumerator with value 0; test
  // the optional before reading the step.
  std::optional<TourStep> current_tour_step;
  std::vector<std::string> dismissed_tips;
  bool show_contextual_tips = true;
  // Milliseconds since the Unix epoch.
  std::optional<std::int64_t> first_launch_timestamp;
  // Both preferred lists start empty, and as vectors they keep the order in which entries were
  // added.
  std::vector<std::string> preferred_game_versions;
  std::vector<std::string> preferred_game_uids;
  bool operator==(const OnboardingPreferences&) const = default;
};
constexpr auto json_record(const OnboardingPreferences*) {
  using R = OnboardingPreferences;
  // firstLaunchTimestamp and currentTourStep may be null, with null meaning not set; a timestamp
  // of 0 is a real value, the epoch itself. The lists are not optional: an empty one is written as
  // a list, not as null.
  return json::record<R>("OnboardingPreferences",
                         json::field("hasCompletedOnboarding", &R::has_completed_onboarding).defaulted(),
                         json::field("hasSeenWelcome", &R::has_seen_welcome).defaulted(),
                         json::field("hasCompletedTour", &R::has_completed_tour).defaulted(),
                         json::field("currentTourStep", &R::current_tour_step).defaulted(),
                         json::field("dismissedTips", &R::dismissed_tips).defaulted(),
                         json::field("showContextualTips", &R::show_contextual_tips).defaulted(),
                         json::field("firstLaunchTimestamp", &R::first_launch_timestamp).defaulted(),
                         json::field("preferredGameVersions", &R::preferred_game_versions).defaulted(),
                         json::field("preferredGameUids", &R::preferred_game_uids).defaulted())
      .write_nulls();
}

}  // namespace kestro::settings
