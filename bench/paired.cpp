/*
 * Times two callables against each other and reports the medians of both and of their ratio. Each
 * runs once untallied as a warm-up, then once per round; a negative time from time_ms marks a
 * failure and skips the benchmark. At least one round is needed, since median reads from a filled
 * vector.
 */
#include "paired.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace kestro::bench {

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Milliseconds taken by `side`, or a negative number when it failed.
double time_ms(const std::function<bool()>& side) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = side();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return ok ? ms : -1;
}

}  // namespace

void run_paired(benchmark::State& state, int rounds, const std::function<bool()>& ours,
                const std::function<bool()>& reference) {
  std::vector<double> ours_ms, reference_ms, ratios;
  for (auto _ : state) {
    if (time_ms(ours) < 0 || time_ms(reference) < 0) return state.SkipWithError("a warm-up run failed");
    for (int round = 0; round < rounds; ++round) {
      double o = 0, r = 0;
      // Taking turns at going first keeps either side from gaining by its place.
      if (round % 2 == 0) {
        o = time_ms(ours);
        r = time_ms(reference);
      } else {
        r = time_ms(reference);
        o = time_ms(ours);
      }
      if (o < 0 || r < 0) return state.SkipWithError("a run failed");
      ours_ms.push_back(o);
      reference_ms.push_back(r);
      // Taken per round, so a slowdown that hits both cancels out: 12 / 10 and 24 / 20 both give
      // 1.2.
      ratios.push_back(o / r);
    }
    state.SetIterationTime(median(ours_ms) / 1000);
  }
  state.counters["ours_ms"] = median(ours_ms);
  state.counters["reference_ms"] = median(reference_ms);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["rounds"] = static_cast<double>(ratios.size());
}

}  // namespace kestro::bench
