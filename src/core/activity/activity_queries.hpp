#pragma once

// Reading the activity log: the filter, the queries (newest first; equal timestamps keep their
// stored order, which for events recorded here is the order of recording), the counts per type,
// and the JSON and CSV exports. All read the list under its read lock and never change it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/activity/activity_event.hpp"
#include "core/activity/activity_store.hpp"
#include "core/json/codec.hpp"
#include "core/json/shape.hpp"

namespace kestro::activity {

// The argument of get_activity_events_filtered; every key optional, null meaning absent except
// for eventTypes.
struct ActivityEventFilterParams {
  std::vector<std::string> event_types;
  std::optional<std::string> game_uid;
  std::optional<std::uint64_t> after_timestamp;
  std::optional<std::uint64_t> before_timestamp;
};

constexpr auto json_record(const ActivityEventFilterParams*) {
  using R = ActivityEventFilterParams;
  return json::record<R>("ActivityEventFilterParams", json::field("eventTypes", &R::event_types).defaulted(),
                         json::field("gameUid", &R::game_uid), json::field("afterTimestamp", &R::after_timestamp),
                         json::field("beforeTimestamp", &R::before_timestamp));
}

struct ActivityFilter {
  std::vector<ActivityEventType> types;  // empty: any type
  std::optional<std::string> game_uid;
  std::optional<std::uint64_t> after;   // timestamp >= after
  std::optional<std::uint64_t> before;  // timestamp <= before
};

// Texts that name no type are dropped; the others keep their order.
ActivityFilter parse_activity_filter(const ActivityEventFilterParams& params);

bool activity_event_matches(const ActivityEvent& event, const ActivityFilter& filter);

// Copies of the matching events, newest first, at most `limit`.
std::vector<ActivityEvent> query_activity_events(const ActivityEventsState& state, const ActivityFilter& filter,
                                                 std::uint64_t limit);

// The number of events of each type, written as a JSON object keyed by the types' count keys,
// with members only for the types that occur (in type order).
struct ActivityEventCounts {
  std::array<std::uint64_t, kActivityEventTypeCount> per_type{};
};

ActivityEventCounts count_activity_events(const ActivityEventsState& state);

// A copy of every event, newest first.
std::vector<ActivityEvent> activity_events_snapshot_sorted(const ActivityEventsState& state);

// The JSON export: the pretty array of the file's "events" member, at top level.
std::string export_events_json(const std::vector<ActivityEvent>& newest_first);

// The CSV export: the header line, then a line per event, each ended by LF.
std::string export_events_csv(const std::vector<ActivityEvent>& newest_first);

// A text column: quoted (RFC 4180) when it holds a comma, a double quote, CR or LF; a text that
// starts with "=", "+", "-", "@", TAB or CR gets a leading "'" so a spreadsheet does not run it as
// a formula.
std::string csv_escape_field(std::string_view text);

}  // namespace kestro::activity

namespace kestro::json {

template <>
struct Codec<activity::ActivityEventCounts> {
  static std::string expected() { return "a map"; }
  // The count of each event type that has any, by its count key.
  static nlohmann::json shape(ShapeBook&, Flow) { return {{"map", "unsigned"}}; }
  static void write(Writer& w, const activity::ActivityEventCounts& counts) {
    w.begin_object();
    for (std::size_t i = 0; i < activity::kActivityEventTypeCount; ++i) {
      if (counts.per_type[i] == 0) continue;
      w.key(activity::kActivityEventTypes[i].count_key);
      w.uint_value(counts.per_type[i]);
    }
    w.end_object();
  }
};

}  // namespace kestro::json
