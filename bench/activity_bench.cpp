// The activity log at its cap of 5,000 events: one record (append, cap, the whole file written
// and flushed to disk), and the filtered query and the counts the UI asks for. Goals: a record
// under 15 ms, a query under 2 ms. The record is also timed round by round against the disk's
// own floor, the atomic replacement of a file of the same size, since the flush dominates it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/activity/activity_queries.hpp"
#include "core/activity/activity_store.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/known_folders.hpp"
#include "paired.hpp"

namespace {

using kestro::activity::ActivityEvent;
using kestro::activity::ActivityEventsState;
using kestro::activity::ActivityEventType;

// Built on the first call and shared by both record benchmarks, so its threads are started once
// and their creation stays out of later measurements.
kestro::Runtime& activity_runtime() {
  static kestro::Runtime rt({.workers = 2, .blocking_threads = 2});
  return rt;
}

// The static initialiser runs once per process, so later calls change nothing. A benchmark that
// writes the log calls this first, before any path is looked up; the process id keeps concurrent
// runs in separate directories.
void use_activity_config_dir() {
  static const std::filesystem::path dir = [] {
    auto d = kestro::util::temp_dir() / ("kestro-bench-activity-" + std::to_string(::getpid()));
    ::setenv("KESTRO_LAUNCHER_CONFIG_DIR", d.c_str(), 1);
    return d;
  }();
  (void)dir;
}

// A realistic mix: launches with accounts, downloads with sizes, updates, starts.
ActivityEvent activity_event_at(std::size_t i) {
  // Every field derives from i, so equal indexes give equal events. For i = 5000 the timestamp is
  // 1700300000, the game is "vuviz-aduri" (5000 % 3 is 2) and the type is a launch by "acc-0".
  ActivityEvent e;
  e.id = "5f0c6a1e-0000-4000-8000-" + std::to_string(100000000000 + i);
  e.timestamp = 1700000000 + i * 60;
  e.data.game_uid = i % 3 == 0 ? "vizoz" : (i % 3 == 1 ? "river" : "vuviz-aduri");
  // The dereference relies on the assignment just above having filled game_uid.
  e.data.game_name = "Game " + *e.data.game_uid;
  switch (i % 4) {
    case 0:
      e.event_type = ActivityEventType::GameLaunched;
      e.data.account_id = "acc-" + std::to_string(i % 50);
      e.data.account_name = "player_" + std::to_string(i % 50);
      break;
    case 1:
      e.event_type = ActivityEventType::DownloadCompleted;
      e.data.size_bytes = 1234567890 + i;
      break;
    case 2:
      e.event_type = ActivityEventType::GameUpdated;
      e.data.old_version = "1.0." + std::to_string(i);
      e.data.new_version = "1.0." + std::to_string(i + 1);
      break;
    default:
      e.event_type = ActivityEventType::LauncherStarted;
      // Clears the game set before the switch, so a launcher start carries no game.
      e.data = {};
  }
  return e;
}

// Appends to whatever the state holds, so callers pass a fresh one to get exactly n events. All go
// in under one write call, not n separate records.
void fill_activity(ActivityEventsState& state, std::size_t n) {
  state.write([n](std::vector<ActivityEvent>& events) {
    for (std::size_t i = 0; i < n; ++i) events.push_back(activity_event_at(i));
  });
}

void BM_RecordActivityEventAtCap(benchmark::State& bench) {
  use_activity_config_dir();
  ActivityEventsState state;
  fill_activity(state, kestro::activity::kMaxActivityEvents);
  // Continues after the filled indexes 0 to cap - 1, so new ids and timestamps follow the existing
  // ones.
  std::size_t i = kestro::activity::kMaxActivityEvents;
  for (auto _ : bench) {
    activity_runtime().block_on(
        kestro::activity::record_activity_event(activity_runtime(), state, activity_event_at(i++)));
  }
  bench.counters["events"] = static_cast<double>(state.size());
}
// The calling thread mostly waits in block_on, so its CPU time would miss the work and the disk
// flush; wall time counts them.
BENCHMARK(BM_RecordActivityEventAtCap)->Name("activity_record_at_cap")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordActivityEventPaired(benchmark::State& bench) {
  use_activity_config_dir();
  ActivityEventsState state;
  fill_activity(state, kestro::activity::kMaxActivityEvents);
  std::size_t i = kestro::activity::kMaxActivityEvents;
  const auto path = kestro::activity::activity_events_path().value();
  // This untimed record puts the log on disk; without the file, file_size below would throw.
  activity_runtime().block_on(
      kestro::activity::record_activity_event(activity_runtime(), state, activity_event_at(i++)));
  // Parentheses matter: they select the constructor taking a count and a fill character.
  const std::string same_size(std::filesystem::file_size(path), ' ');
  // A sibling of the log, so both sides write to the same directory without the floor overwriting
  // the log.
  const auto floor_path = path.parent_path() / "floor.json";
  kestro::bench::run_paired(
      bench, 10,
      [&] {
        activity_runtime().block_on(
            kestro::activity::record_activity_event(activity_runtime(), state, activity_event_at(i++)));
        return true;
      },
      [&] { return kestro::persist::write_file_atomic(floor_path, same_size).has_value(); });
}
// One iteration is enough because run_paired repeats the rounds itself. The "/paired" part of the
// name is what the reporter looks for when printing the ratio.
BENCHMARK(BM_RecordActivityEventPaired)
    ->Name("activity_record_at_cap/paired")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Launches and updates are the even indexes and "vizoz" the multiples of 3, so every sixth event
// matches: 834 of 5,000, well above the 100 passed to the query.
void BM_ActivityEventsFiltered(benchmark::State& bench) {
  ActivityEventsState state;
  fill_activity(state, kestro::activity::kMaxActivityEvents);
  kestro::activity::ActivityFilter filter;
  filter.types = {ActivityEventType::GameLaunched, ActivityEventType::GameUpdated};
  filter.game_uid = "vizoz";
  std::size_t found = 0;
  for (auto _ : bench) {
    auto events = kestro::activity::query_activity_events(state, filter, 100);
    found = events.size();
    benchmark::DoNotOptimize(events.data());
  }
  bench.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_ActivityEventsFiltered)->Name("activity_filtered_query")->Unit(benchmark::kMicrosecond);

// The index modulo 4 picks the type, so the 5,000 events split into 1,250 of each of the four
// types.
void BM_ActivityEventCounts(benchmark::State& bench) {
  ActivityEventsState state;
  fill_activity(state, kestro::activity::kMaxActivityEvents);
  for (auto _ : bench) {
    auto counts = kestro::activity::count_activity_events(state);
    benchmark::DoNotOptimize(counts.per_type.data());
  }
}
BENCHMARK(BM_ActivityEventCounts)->Name("activity_counts")->Unit(benchmark::kMicrosecond);

}  // namespace
