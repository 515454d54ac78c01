/*
 * Reads event types from text and builds the events the launcher records. The parser and the type
 * list both walk kActivityEventTypes, so a row added there reaches both. The named constructors
 * fill the payload members that belong to their event, leave the rest absent, and finish in
 * new_activity_event, which adds the id and the time.
 */
#include "core/activity/activity_event.hpp"

#include "core/util/time.hpp"
#include "core/util/unicode_case.hpp"
#include "core/util/uuid.hpp"

namespace kestro::activity {

std::optional<ActivityEventType> parse_activity_event_type(std::string_view text) {
  const std::string lower = util::unicode_lower(text);
  for (const ActivityEventTypeRow& row : kActivityEventTypes) {
    // "Game_Launched" lowers to the id and "GameLaunched" to the count key, so both are found. The
    // label "Game Launched" keeps its space and matches neither.
    if (lower == row.id || lower == row.count_key) return row.type;
  }
  return std::nullopt;
}

// Copies the table's views into owned strings, in table order.
std::vector<ActivityEventTypeInfo> activity_event_type_infos() {
  std::vector<ActivityEventTypeInfo> out;
  out.reserve(kActivityEventTypes.size());
  for (const ActivityEventTypeRow& row : kActivityEventTypes) {
    out.push_back({std::string(row.id), std::string(row.label), std::string(row.icon)});
  }
  return out;
}

// The time is taken when the event is built, not when it is stored, so build it at the moment it
// describes.
ActivityEvent new_activity_event(ActivityEventType type, ActivityEventData data) {
  return ActivityEvent{util::uuid_v4(), type, util::unix_now_secs_u64(), std::move(data)};
}

ActivityEvent new_game_launched_event(std::string game_uid, std::string game_name,
                                      std::optional<std::string> account_id, std::optional<std::string> account_name) {
  ActivityEventData data;
  data.game_uid = std::move(game_uid);
  data.game_name = std::move(game_name);
  // With one of the two missing both stay absent, so a reader of the event never meets an id
  // without its name.
  if (account_id && account_name) {
    data.account_id = std::move(account_id);
    data.account_name = std::move(account_name);
  }
  return new_activity_event(ActivityEventType::GameLaunched, std::move(data));
}

ActivityEvent new_download_started_event(std::string game_uid, std::string game_name) {
  ActivityEventData data;
  data.game_uid = std::move(game_uid);
  data.game_name = std::move(game_name);
  return new_activity_event(ActivityEventType::DownloadStarted, std::move(data));
}

ActivityEvent new_download_completed_event(std::string game_uid, std::string game_name, std::uint64_t size_bytes) {
  ActivityEventData data;
  data.game_uid = std::move(game_uid);
  data.game_name = std::move(game_name);
  // For a size of 0 the member stays absent and is left out of the JSON; 2048 is kept as 2048.
  if (size_bytes != 0) data.size_bytes = size_bytes;
  return new_activity_event(ActivityEventType::DownloadCompleted, std::move(data));
}

ActivityEvent new_game_updated_event(std::string game_uid, std::string game_name, std::string old_version,
                                     std::string new_version) {
  // The versions are stored as given and not compared, so equal ones still produce an event.
  ActivityEventData data;
  data.game_uid = std::move(game_uid);
  data.game_name = std::move(game_name);
  data.old_version = std::move(old_version);
  data.new_version = std::move(new_version);
  return new_activity_event(ActivityEventType::GameUpdated, std::move(data));
}

}  // namespace kestro::activity
