#pragma once

// The activity log: one list of events behind a read-write lock, loaded once at start from
// "activity_events.json" in the configuration folder and written back whole after every record.
//
// The list keeps at most 5000 events: the record that makes it longer sorts it newest first
// (equal timestamps keep their order) and drops the rest, so from then on it stays newest first.
//
// Start: the setup hook registers the state empty and starts the load in the background. The
// load takes the file's events, appends launcher_started and saves, all before it lets anything
// else through: records, saves and the queries await the load first, so an event recorded at
// start is neither dropped by the load nor saved over the user's history as a one-event list,
// and no reader sees the empty list of a starting launcher.
//
// Files: a file that exists but cannot be read or parsed is renamed aside
// ("activity_events.json.corrupt-<unix seconds>") before the new one replaces it. Saves follow
// saved_list.hpp: atomic, one at a time, the newest list last.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/activity/activity_event.hpp"
#include "core/activity/saved_list.hpp"
#include "core/json/writer.hpp"
#include "core/persist/persist_error.hpp"
#include "core/runtime/load_latch.hpp"
#include "core/runtime/task.hpp"

namespace kestro::activity {

inline constexpr std::string_view kActivityStoreTarget = "kestro_launcher_lib::services::activity_events";
inline constexpr std::size_t kMaxActivityEvents = 5000;
// Every text of an event's data is cut to this many bytes when it is recorded: 5000 events with
// every text full and every character escaped stay below the file's read limit, so a recorded
// log always loads back (recording never fails towards its caller, so nothing is refused).
inline constexpr std::size_t kActivityTextMaxBytes = 256;

class ActivityEventsState : public SavedList<ActivityEvent> {
 public:
  static constexpr std::string_view kStateName = "ActivityEventsState";

  // Appends and applies the cap, in memory only: record_activity_event is the way to record.
  void append(ActivityEvent event);
};

// The cap on a list: stable sort newest first and cut, when it holds more than the cap.
void apply_activity_cap(std::vector<ActivityEvent>& events);

// The configuration folder joined with "activity_events.json", or "Config directory not found".
StorePath activity_events_path();

// The events as a pretty JSON array, at the writer's current depth (the file's "events" member,
// or the whole JSON export).
void write_activity_events_pretty(json::Writer& writer, const std::vector<ActivityEvent>& events);

// The data's texts cut to kActivityTextMaxBytes.
void clip_activity_texts(ActivityEventData& data);

// Appends the event (after the start-up load) with its texts clipped, applies the cap and saves. Never fails towards
// the caller: a failed save is logged at ERROR "Failed to save activity events: {}" and the event
// stays in memory.
Task<void> record_activity_event(Runtime& rt, ActivityEventsState& state, ActivityEvent event);

// The start-up load: the file's events (a missing file: none; an unusable one: WARN "Failed to
// load activity events from disk: {}", kept aside), then launcher_started, then the save; the
// ticket is let go after that.
Task<void> load_activity_events(Runtime& rt, ActivityEventsState& state, runtime::LoadLatch::Ticket ticket);

}  // namespace kestro::activity
