/*
 * Answers questions about the stored activity events and turns lists of them into export text. A
 * request's texts become a typed filter, which is tested against the events while the list's read
 * lock is held; matches are copied out, sorted and cut. The exports take a list the caller has
 * already fetched, such as the sorted snapshot, and write it in the order given, without sorting
 * it or touching the shared state.
 */
#include "core/activity/activity_queries.hpp"

#include <algorithm>

#include "core/json/json.hpp"

namespace kestro::activity {

namespace {

void sort_newest_first(std::vector<ActivityEvent>& events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const ActivityEvent& a, const ActivityEvent& b) { return a.timestamp > b.timestamp; });
}

// The cast cannot lose bits: it runs when limit is below events.size(), so the value fits a
// size_t.
void keep_first(std::vector<ActivityEvent>& events, std::uint64_t limit) {
  if (events.size() > limit) events.resize(static_cast<std::size_t>(limit));
}

}  // namespace

ActivityFilter parse_activity_filter(const ActivityEventFilterParams& params) {
  ActivityFilter filter;
  for (const std::string& text : params.event_types) {
    // When no text names a type, types stays empty, and activity_event_matches then lets every
    // type through.
    if (auto type = parse_activity_event_type(text)) filter.types.push_back(*type);
  }
  filter.game_uid = params.game_uid;
  filter.after = params.after_timestamp;
  filter.before = params.before_timestamp;
  return filter;
}

bool activity_event_matches(const ActivityEvent& event, const ActivityFilter& filter) {
  if (!filter.types.empty() &&
      std::find(filter.types.begin(), filter.types.end(), event.event_type) == filter.types.end()) {
    return false;
  }
  // An event without a game uid compares unequal to a set one, so a game filter leaves it out.
  if (filter.game_uid && event.data.game_uid != filter.game_uid) return false;
  if (filter.after && event.timestamp < *filter.after) return false;
  if (filter.before && event.timestamp > *filter.before) return false;
  return true;
}

std::vector<ActivityEvent> query_activity_events(const ActivityEventsState& state, const ActivityFilter& filter,
                                                 std::uint64_t limit) {
  return state.read([&](const std::vector<ActivityEvent>& events) {
    std::vector<ActivityEvent> out;
    if (limit == 0) return out;
    for (const ActivityEvent& e : events) {
      if (activity_event_matches(e, filter)) out.push_back(e);
    }
    // Sorting has to come before the cut, since the stored list can still be in recording order:
    // timestamps 10, 30, 20 with limit 2 give 30, 20.
    sort_newest_first(out);
    keep_first(out, limit);
    return out;
  });
}

ActivityEventCounts count_activity_events(const ActivityEventsState& state) {
  return state.read([](const std::vector<ActivityEvent>& events) {
    ActivityEventCounts counts;
    // The enum value is the index, and the JSON codec looks up the count key in
    // kActivityEventTypes by the same index, so the two must share one order.
    for (const ActivityEvent& e : events) ++counts.per_type[static_cast<std::size_t>(e.event_type)];
    return counts;
  });
}

std::vector<ActivityEvent> activity_events_snapshot_sorted(const ActivityEventsState& state) {
  // The lambda returns by value, so the list is copied under the lock and sorted after the lock is
  // released.
  std::vector<ActivityEvent> out = state.read([](const std::vector<ActivityEvent>& events) { return events; });
  sort_newest_first(out);
  return out;
}

std::string export_events_json(const std::vector<ActivityEvent>& newest_first) {
  json::Writer w(json::Style::Pretty);
  write_activity_events_pretty(w, newest_first);
  return w.take();
}

std::string csv_escape_field(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 3);
  // A spreadsheet also reads a cell that starts with a tab or a carriage return as a formula.
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    // Added before the test for quoting, so it ends up inside the quotes: =1,2 becomes "'=1,2".
    out.push_back('\'');
  }
  out.append(text);
  if (out.find_first_of(",\"\r\n") == std::string::npos) return out;
  std::string quoted = "\"";
  for (char c : out) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string export_events_csv(const std::vector<ActivityEvent>& newest_first) {
  std::string out =
      "id,eventType,timestamp,gameUid,gameName,accountId,accountName,durationSecs,version,filesCount,sizeBytes,"
      "message\n";
  // An absent value writes nothing, while the loop still writes the commas, so later columns keep
  // their place.
  const auto text = [&out](const std::optional<std::string>& v) {
    if (v) out += csv_escape_field(*v);
  };
  const auto number = [&out](const auto& v) {
    if (v) out += std::to_string(*v);
  };
  for (const ActivityEvent& e : newest_first) {
    const ActivityEventData& d = e.data;
    out += csv_escape_field(e.id);
    out += ',';
    out += type_row(e.event_type).count_key;
    out += ',';
    out += std::to_string(e.timestamp);
    out += ',';
    text(d.game_uid);
    out += ',';
    text(d.game_name);
    out += ',';
    text(d.account_id);
    out += ',';
    text(d.account_name);
    out += ',';
    number(d.duration_secs);
    out += ',';
    text(d.new_version);
    out += ',';
    number(d.files_count);
    out += ',';
    number(d.size_bytes);
    out += ',';
    text(d.message);
    out += '\n';
  }
  return out;
}

}  // namespace kestro::activity
