#pragma once

// The activity log's records: the event types with their fixed table (JSON id, label, icon,
// count key), the optional payload, the event, the file record, and the constructors the
// writers of events use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"

namespace kestro::activity {

enum class ActivityEventType : std::uint8_t {
  GameSession,
  GameLaunched,
  GameInstalled,
  GameUpdated,
  GameRepaired,
  GameVerified,
  GameUninstalled,
  AccountAdded,
  AccountRemoved,
  DownloadStarted,
  DownloadCompleted,
  LauncherStarted,
};

inline constexpr std::size_t kActivityEventTypeCount = 12;

// One row of the type table. `count_key` is the type's display name lower-cased, the form of
// the counts and of the CSV export.
struct ActivityEventTypeRow {
  ActivityEventType type;
  std::string_view id;
  std::string_view label;
  std::string_view icon;
  std::string_view count_key;
};

inline constexpr std::array<ActivityEventTypeRow, kActivityEventTypeCount> kActivityEventTypes{{
    {ActivityEventType::GameSession, "game_session", "Game Session", "play", "gamesession"},
    {ActivityEventType::GameLaunched, "game_launched", "Game Launched", "play-circle", "gamelaunched"},
    {ActivityEventType::GameInstalled, "game_installed", "Game Installed", "download", "gameinstalled"},
    {ActivityEventType::GameUpdated, "game_updated", "Game Updated", "refresh-cw", "gameupdated"},
    {ActivityEventType::GameRepaired, "game_repaired", "Game Repaired", "wrench", "gamerepaired"},
    {ActivityEventType::GameVerified, "game_verified", "Game Verified", "check-circle", "gameverified"},
    {ActivityEventType::GameUninstalled, "game_uninstalled", "Game Uninstalled", "trash-2", "gameuninstalled"},
    {ActivityEventType::AccountAdded, "account_added", "Account Added", "user-plus", "accountadded"},
    {ActivityEventType::AccountRemoved, "account_removed", "Account Removed", "user-minus", "accountremoved"},
    {ActivityEventType::DownloadStarted, "download_started", "Download Started", "download-cloud", "downloadstarted"},
    {ActivityEventType::DownloadCompleted, "download_completed", "Download Completed", "check-square",
     "downloadcompleted"},
    {ActivityEventType::LauncherStarted, "launcher_started", "Launcher Started", "power", "launcherstarted"},
}};

constexpr const ActivityEventTypeRow& type_row(ActivityEventType t) {
  return kActivityEventTypes[static_cast<std::size_t>(t)];
}

// The JSON ids come from the table above, so each is written once.
constexpr auto json_enum(const ActivityEventType*) {
  json::EnumDesc<ActivityEventType, kActivityEventTypeCount> desc{"ActivityEventType", {}};
  for (std::size_t i = 0; i < kActivityEventTypeCount; ++i) {
    desc.values[i] = {kActivityEventTypes[i].id, kActivityEventTypes[i].type};
  }
  return desc;
}

// The JSON id, or the same with its underscore removed, in any letter case (full Unicode
// lower-casing); anything else, surrounding spaces included, is none.
std::optional<ActivityEventType> parse_activity_event_type(std::string_view text);

// What `get_activity_event_types` answers per row.
struct ActivityEventTypeInfo {
  std::string id;
  std::string label;
  std::string icon;
};

constexpr auto json_record(const ActivityEventTypeInfo*) {
  using R = ActivityEventTypeInfo;
  return json::record<R>("ActivityEventTypeInfo", json::field("id", &R::id), json::field("label", &R::label),
                         json::field("icon", &R::icon));
}

std::vector<ActivityEventTypeInfo> activity_event_type_infos();

// Every member optional; absent members are left out when written, and null reads as absent.
struct ActivityEventData {
  std::optional<std::string> game_uid;
  std::optional<std::string> game_name;
  std::optional<std::string> account_id;
  std::optional<std::string> account_name;
  std::optional<std::uint64_t> duration_secs;
  std::optional<std::string> old_version;
  std::optional<std::string> new_version;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint32_t> files_count;
  std::optional<std::string> message;
};

constexpr auto json_record(const ActivityEventData*) {
  using R = ActivityEventData;
  return json::record<R>("ActivityEventData", json::field("gameUid", &R::game_uid),
                         json::field("gameName", &R::game_name), json::field("accountId", &R::account_id),
                         json::field("accountName", &R::account_name), json::field("durationSecs", &R::duration_secs),
                         json::field("oldVersion", &R::old_version), json::field("newVersion", &R::new_version),
                         json::field("sizeBytes", &R::size_bytes), json::field("filesCount", &R::files_count),
                         json::field("message", &R::message));
}

struct ActivityEvent {
  std::string id;
  ActivityEventType event_type = ActivityEventType::LauncherStarted;
  std::uint64_t timestamp = 0;
  ActivityEventData data;
};

constexpr auto json_record(const ActivityEvent*) {
  using R = ActivityEvent;
  return json::record<R>("ActivityEvent", json::field("id", &R::id), json::field("eventType", &R::event_type),
                         json::field("timestamp", &R::timestamp), json::field("data", &R::data));
}

// "activity_events.json".
struct ActivityEventsFile {
  std::uint32_t version = 1;
  std::vector<ActivityEvent> events;
};

constexpr auto json_record(const ActivityEventsFile*) {
  using R = ActivityEventsFile;
  return json::record<R>("ActivityEventsFile", json::field("version", &R::version).defaulted(),
                         json::field("events", &R::events));
}

// A fresh event: a random id and the current time in whole Unix seconds (0 before 1970).
ActivityEvent new_activity_event(ActivityEventType type, ActivityEventData data = {});

// The constructors of the events the launcher records.

// Account id and name are kept only when both are known.
ActivityEvent new_game_launched_event(std::string game_uid, std::string game_name,
                                      std::optional<std::string> account_id = std::nullopt,
                                      std::optional<std::string> account_name = std::nullopt);
ActivityEvent new_download_started_event(std::string game_uid, std::string game_name);
// The size is kept only when it is not zero.
ActivityEvent new_download_completed_event(std::string game_uid, std::string game_name, std::uint64_t size_bytes);
ActivityEvent new_game_updated_event(std::string game_uid, std::string game_name, std::string old_version,
                                     std::string new_version);

}  // namespace kestro::activity
