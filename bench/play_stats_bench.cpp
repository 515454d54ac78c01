// The dashboard's play figures on a full store of 1,000 sessions spread over the last year: the
// extended statistics, the badges and a 365-day graph. Goal: under 1 ms each.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/playtime/play_stats.hpp"
#include "core/util/time.hpp"

namespace {

using kestro::playtime::PlaySession;

// About three sessions a day across the year, some days skipped, three games.
std::vector<PlaySession> year_of_sessions(std::int64_t now) {
  std::vector<PlaySession> out;
  out.reserve(1000);
  for (std::size_t i = 0; i < 1000; ++i) {
    PlaySession s;
    s.id = "5f0c6a1e-0000-4000-8000-" + std::to_string(100000000000 + i);
    s.game_uid = i % 3 == 0 ? "vizoz" : (i % 3 == 1 ? "river" : "vuviz-aduri");
    s.account_id = "acc-" + std::to_string(i % 20);
    s.started_at = static_cast<std::uint64_t>(now) - (i * 365 * 86400 / 1000) - 3600;
    s.duration_secs = 600 + (i % 7) * 900;
    s.ended_at = s.started_at + s.duration_secs;
    out.push_back(std::move(s));
  }
  return out;
}

void BM_ExtendedPlayStats(benchmark::State& bench) {
  const std::int64_t now = kestro::util::unix_now_secs();
  const auto sessions = year_of_sessions(now);
  for (auto _ : bench) {
    auto stats = kestro::playtime::compute_play_stats(sessions, now);
    benchmark::DoNotOptimize(stats.total_secs);
  }
}
BENCHMARK(BM_ExtendedPlayStats)->Name("play_extended_stats")->Unit(benchmark::kMicrosecond);

void BM_PlayBadges(benchmark::State& bench) {
  const std::int64_t now = kestro::util::unix_now_secs();
  const auto sessions = year_of_sessions(now);
  for (auto _ : bench) {
    auto badges = kestro::playtime::play_badges(kestro::playtime::compute_play_stats(sessions, now), sessions, now);
    benchmark::DoNotOptimize(badges.data());
  }
}
BENCHMARK(BM_PlayBadges)->Name("play_badges")->Unit(benchmark::kMicrosecond);

void BM_ActivityGraph365(benchmark::State& bench) {
  const std::int64_t now = kestro::util::unix_now_secs();
  const auto sessions = year_of_sessions(now);
  for (auto _ : bench) {
    auto graph = kestro::playtime::activity_graph(sessions, 365, now);
    benchmark::DoNotOptimize(graph.days.data());
  }
}
BENCHMARK(BM_ActivityGraph365)->Name("play_activity_graph_365")->Unit(benchmark::kMicrosecond);

}  // namespace
