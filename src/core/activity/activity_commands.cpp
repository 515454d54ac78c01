/*
 * Answers the page's queries on the activity log and exports the log as JSON or CSV, either as
 * text or into a file. The query commands differ in the filter they build and in their default
 * limit, then meet in query(), which waits for the load and runs the filter. The exports meet in
 * sorted_snapshot(), so the text and file forms are made from the same ordering.
 * register_activity_commands at the end ties each handler to the name the page calls.
 */
#include "core/activity/activity_commands.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/activity/activity_queries.hpp"
#include "core/activity/activity_store.hpp"
#include "core/dispatch/app.hpp"
#include "core/dispatch/command.hpp"
#include "core/persist/persist_error.hpp"
#include "core/settings/export_guard.hpp"
#include "core/util/unicode_case.hpp"

namespace kestro::activity {

namespace {

using Events = std::vector<ActivityEvent>;

// Used when the page sends no limit: 50 for the recent, by-type and per-game queries, 100 for the
// filtered and range queries. A limit that is sent, even 0, is passed on unchanged.
constexpr std::uint64_t kRecentDefaultLimit = 50;
constexpr std::uint64_t kFilteredDefaultLimit = 100;

// Reads a fixed table and no stored events, so it has nothing to wait for and is registered as an
// inline command.
std::vector<ActivityEventTypeInfo> get_activity_event_types() { return activity_event_type_infos(); }

// The filter is taken by value, so the coroutine's own frame holds it while the load is awaited.
Task<Events> query(ActivityEventsState& state, ActivityFilter filter, std::uint64_t limit) {
  co_await state.wait_loaded();
  co_return query_activity_events(state, filter, limit);
}

Task<Events> get_recent_activity_events(std::optional<std::uint64_t> limit, ActivityEventsState& state) {
  // Passes a default filter, so this is the filtered query with no condition set by the page.
  co_return co_await query(state, {}, limit.value_or(kRecentDefaultLimit));
}

Task<Events> get_activity_events_filtered(ActivityEventFilterParams filter, std::optional<std::uint64_t> limit,
                                          ActivityEventsState& state) {
  co_return co_await query(state, parse_activity_filter(filter), limit.value_or(kFilteredDefaultLimit));
}

Task<Expected<Events, std::string>> get_activity_events_by_type(std::string event_type,
                                                                std::optional<std::uint64_t> limit,
                                                                ActivityEventsState& state) {
  // An unknown type is an error, not an empty result, so a misspelt name cannot pass for a type
  // without events. The check needs no stored data and comes before the wait.
  auto type = parse_activity_event_type(event_type);
  if (!type) co_return unexpected(fmt::format("Invalid event type: {}", event_type));
  ActivityFilter filter;
  filter.types.push_back(*type);
  co_return co_await query(state, std::move(filter), limit.value_or(kRecentDefaultLimit));
}

Task<Events> get_activity_events_for_game(std::string game_uid, std::optional<std::uint64_t> limit,
                                          ActivityEventsState& state) {
  ActivityFilter filter;
  filter.game_uid = std::move(game_uid);
  co_return co_await query(state, std::move(filter), limit.value_or(kRecentDefaultLimit));
}

// Both bounds are required, unlike the limit, so this query always sets both ends of the filter.
Task<Events> get_activity_events_in_range(std::uint64_t after, std::uint64_t before, std::optional<std::uint64_t> limit,
                                          ActivityEventsState& state) {
  ActivityFilter filter;
  filter.after = after;
  filter.before = before;
  co_return co_await query(state, std::move(filter), limit.value_or(kFilteredDefaultLimit));
}

Task<ActivityEventCounts> get_activity_event_counts(ActivityEventsState& state) {
  co_await state.wait_loaded();
  co_return count_activity_events(state);
}

// Takes the size from the state itself, so no filter or limit bears on the total.
Task<std::uint64_t> get_activity_events_count(ActivityEventsState& state) {
  co_await state.wait_loaded();
  co_return state.size();
}

// Returns the events by value. An export formats its own copy, and events recorded after this
// point are not part of it.
Task<Events> sorted_snapshot(ActivityEventsState& state) {
  co_await state.wait_loaded();
  co_return activity_events_snapshot_sorted(state);
}

// Catches the JSON error here and turns it into text, so it does not leave the calling coroutine
// as an exception. Both the text and the file export go through this function; exceptions of other
// types still pass through.
Expected<std::string, std::string> json_export(const Events& events) {
  try {
    return export_events_json(events);
  } catch (const json::Error& e) {
    return unexpected(fmt::format("Failed to export events: {}", persist::PersistError(e).display()));
  }
}

Task<Expected<std::string, std::string>> export_activity_events_json(ActivityEventsState& state) {
  co_return json_export(co_await sorted_snapshot(state));
}

// Has no error branch, unlike the JSON export: the CSV text is returned as it is.
Task<std::string> export_activity_events_csv(ActivityEventsState& state) {
  co_return export_events_csv(co_await sorted_snapshot(state));
}

// The format is "json" (also when absent) or "csv", in any letter case; any other is refused
// before anything is written. The file is replaced atomically at the path as given (absolute,
// without NUL, a regular file or nothing yet, never in the launcher's own folders or a game's:
// settings/export_guard.hpp); no folder is made for it. Every failure has its code:
// EXPORT_INTO_LAUNCHER_FOLDER, EXPORT_INTO_GAME_FOLDER, else EXPORT_FAILED.
Task<Expected<void, dispatch::Rejection>> export_activity_events_to_file(std::string file_path,
                                                                         std::optional<std::string> format,
                                                                         ActivityEventsState& state,
                                                                         dispatch::App& app) {
  using dispatch::codes::kExportFailed;
  // The target is opened first, so a refused path ends the command before the format is looked at
  // or the log is read. The closure owns its copy of the path, and the file system work goes
  // through the runtime's blocking().
  auto open = [path = std::filesystem::path(file_path)] { return settings::open_export_target(path); };
  auto target = co_await app.runtime().blocking(std::move(open));
  if (!target) co_return unexpected(settings::export_rejection(target.error()));
  // An absent format becomes "json". "Csv" is lowered to "csv" and accepted, while "txt" matches
  // neither name and is refused.
  const std::string chosen = util::unicode_lower(format.value_or("json"));
  if (chosen != "json" && chosen != "csv") {
    co_return dispatch::reject(kExportFailed, "Failed to export events: the format must be `json` or `csv`");
  }
  const bool csv = chosen == "csv";
  Events events = co_await sorted_snapshot(state);
  std::string text;
  if (csv) {
    text = export_events_csv(events);
  } else {
    // A failed JSON export returns here, before the write is started.
    auto exported = json_export(events);
    if (!exported) co_return dispatch::reject(kExportFailed, std::move(exported.error()));
    text = std::move(*exported);
  }
  // The target is captured by reference, which holds because it lives in this coroutine's frame
  // and the write is awaited below. The text is moved in to spare a copy of the whole export.
  auto write = [&target = *target, text = std::move(text)] { return target.write(text); };
  if (auto written = co_await app.runtime().blocking(std::move(write)); !written)
    co_return unexpected(settings::export_rejection(std::move(written.error())));
  co_return Expected<void, dispatch::Rejection>{};
}

}  // namespace

// The first string is the name the page calls and must stay in step with it. The arg and state
// entries follow the handler's parameter order; plain functions use inline_command and coroutines
// task_command.
void register_activity_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::state;
  table.add(dispatch::inline_command("get_activity_event_types", &get_activity_event_types));
  table.add(
      dispatch::task_command("get_recent_activity_events", &get_recent_activity_events, arg("limit"), state("state")));
  table.add(dispatch::task_command("get_activity_events_filtered", &get_activity_events_filtered, arg("filter"),
                                   arg("limit"), state("state")));
  table.add(dispatch::task_command("get_activity_events_by_type", &get_activity_events_by_type, arg("eventType"),
                                   arg("limit"), state("state")));
  table.add(dispatch::task_command("get_activity_events_for_game", &get_activity_events_for_game, arg("gameUid"),
                                   arg("limit"), state("state")));
  table.add(dispatch::task_command("get_activity_events_in_range", &get_activity_events_in_range, arg("after"),
                                   arg("before"), arg("limit"), state("state")));
  table.add(dispatch::task_command("get_activity_event_counts", &get_activity_event_counts, state("state")));
  table.add(dispatch::task_command("get_activity_events_count", &get_activity_events_count, state("state")));
  table.add(dispatch::task_command("export_activity_events_json", &export_activity_events_json, state("state")));
  table.add(dispatch::task_command("export_activity_events_csv", &export_activity_events_csv, state("state")));
  // The handler's last parameter, App&, gets no entry here; the listed entries cover the three
  // parameters before it.
  table.add(dispatch::task_command("export_activity_events_to_file", &export_activity_events_to_file, arg("filePath"),
                                   arg("format"), state("state")));
}

}  // namespace kestro::activity
