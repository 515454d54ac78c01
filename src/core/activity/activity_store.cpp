/*
 * Keeps the in-memory activity log and its JSON file in step. A record waits for the start-up
 * load, has its texts clipped, is appended under the write lock and then triggers a save of the
 * whole list. The load reads the file on the blocking pool, puts its events in place of the empty
 * list, adds the start event, saves, and then lets the waiting records through. Failures of either
 * end in the log and do not reach the caller.
 */
#include "core/activity/activity_store.hpp"

#include <algorithm>
#include <string>

#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/settings/app_dirs.hpp"
#include "core/util/debug_text.hpp"
#include "core/util/stored_text.hpp"

namespace kestro::activity {

namespace fs = std::filesystem;

namespace {

// 5000 events take about 2 MB; a file far beyond that is not one this launcher wrote.
constexpr std::uint64_t kActivityFileMaxBytes = 64ull << 20;
// A full log written by this launcher loads back: seven texts per event, each character written as
// at most six bytes (\u0000), and well under 600 bytes of the rest.
static_assert(kMaxActivityEvents * (7 * kActivityTextMaxBytes * 6 + 600) < kActivityFileMaxBytes);
constexpr std::string_view kActivityAsideTag = "corrupt";

using ActivitySaves = ListSaves<ActivityEvent>;

}  // namespace

// A list at or below the cap keeps its order untouched. Above it, the oldest timestamps go, not
// the earliest recorded: an event appended to a full list is itself dropped when its timestamp is
// no newer than the others, since ties favour earlier positions.
void apply_activity_cap(std::vector<ActivityEvent>& events) {
  if (events.size() <= kMaxActivityEvents) return;
  std::stable_sort(events.begin(), events.end(),
                   [](const ActivityEvent& a, const ActivityEvent& b) { return a.timestamp > b.timestamp; });
  events.resize(kMaxActivityEvents);
}

void ActivityEventsState::append(ActivityEvent event) {
  // Push and cap share one write, so no reader sees a list over the cap, and the raised generation
  // makes the next save write the file.
  write([&event](std::vector<ActivityEvent>& events) {
    events.push_back(std::move(event));
    apply_activity_cap(events);
  });
}

void clip_activity_texts(ActivityEventData& data) {
  // The list holds pointers so that the texts are cut in place. A text field added to the data
  // must be added here, and to the seven counted in the static_assert, for the file size bound to
  // hold.
  for (std::optional<std::string>* text : {&data.game_uid, &data.game_name, &data.account_id, &data.account_name,
                                           &data.old_version, &data.new_version, &data.message}) {
    if (*text) **text = util::clip_stored_text(std::move(**text), kActivityTextMaxBytes);
  }
}

StorePath activity_events_path() {
  auto dir = settings::config_dir();
  if (!dir) return unexpected(persist::PersistError::config_dir_not_found());
  return *dir / "activity_events.json";
}

void write_activity_events_pretty(json::Writer& writer, const std::vector<ActivityEvent>& events) {
  json::Codec<std::vector<ActivityEvent>>::write(writer, events);
}

namespace {

std::string activity_file_text(const std::vector<ActivityEvent>& events) {
  json::Writer w(json::Style::Pretty);
  w.begin_object();
  w.key("version");
  w.uint_value(1);
  w.key("events");
  write_activity_events_pretty(w, events);
  w.end_object();
  return w.take();
}

// A save that finds its change already on disk logs nothing. If A and B are both appended before
// A's save copies the list, that save writes both and B's returns with written false.
Task<void> save_activity_events(Runtime& rt, ActivityEventsState& state) {
  auto saved =
      co_await ActivitySaves::save(rt, state, &activity_events_path, &activity_file_text, kActivityFileMaxBytes);
  if (!saved) {
    KLOG_ERROR(kActivityStoreTarget, "Failed to save activity events: {}", saved.error().display());
  } else if (saved->written) {
    KLOG_DEBUG(kActivityStoreTarget, "Saved {} activity events to {}", saved->count,
               util::debug_quoted(saved->path.string()));
  }
}

ListFileLoad<ActivityEventsFile> read_activity_file() {
  return read_list_file<ActivityEventsFile>(&activity_events_path, kActivityFileMaxBytes, kActivityAsideTag);
}

}  // namespace

// rt and state are held by reference across the suspensions, so both must outlive the task.
Task<void> record_activity_event(Runtime& rt, ActivityEventsState& state, ActivityEvent event) {
  co_await state.wait_loaded();
  clip_activity_texts(event.data);
  state.append(std::move(event));
  co_await save_activity_events(rt, state);
}

Task<void> load_activity_events(Runtime& rt, ActivityEventsState& state, runtime::LoadLatch::Ticket ticket) {
  ListFileLoad<ActivityEventsFile> load = co_await rt.blocking(&read_activity_file);
  if (load.error) {
    KLOG_WARN(kActivityStoreTarget, "Failed to load activity events from disk: {}", load.error->display());
    if (load.store.kept_aside) {
      KLOG_WARN(kActivityStoreTarget, "Kept the unreadable activity file {} aside as {}",
                util::debug_quoted(load.path->string()), util::debug_quoted(load.store.kept_aside->string()));
    }
    if (load.store.aside_error) {
      KLOG_ERROR(kActivityStoreTarget,
                 "Could not move the unreadable activity file {} aside ({}); it will not be saved over",
                 util::debug_quoted(load.path->string()), load.store.aside_error->text());
      // Has to precede the save below, which then fails with an error instead of replacing the
      // file.
      co_await ActivitySaves::leave_file_alone(state);
    }
  } else {
    std::size_t count = 0;
    if (load.store.record) {
      // Counted before the move empties the record.
      count = load.store.record->events.size();
      state.write([&load](std::vector<ActivityEvent>& events) { events = std::move(load.store.record->events); });
    }
    KLOG_INFO(kActivityStoreTarget, "Loaded {} activity events from {}", count,
              util::debug_quoted(load.path->string()));
  }
  // Appended directly, because record_activity_event would wait for the latch this task's own
  // ticket holds. The append also applies the cap to the events just loaded.
  state.append(new_activity_event(ActivityEventType::LauncherStarted));
  co_await save_activity_events(rt, state);
  // Reached after a failed save too, as save_activity_events just logs it; waiting records would
  // otherwise stay blocked.
  ticket.finish();
}

}  // namespace kestro::activity
