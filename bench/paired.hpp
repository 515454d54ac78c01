#pragma once

// Two ways of doing the same work, timed side by side in one benchmark: after one untimed run of
// each, `rounds` rounds each time both sides once, the side that goes first alternating from
// round to round, so neither always meets the colder caches or the busier moment. Reported as
// counters: each side's median time, and the median, lowest and highest of the per-round ratios
// ours/reference (a round's two runs are next to each other in time, so load that drifts over the
// run moves both). The reporter of kestro-bench prints them as one ratio line.
//
//   void BM_Case(benchmark::State& state) { bench::run_paired(state, 10, [] { ours(); }, [] { theirs(); }); }
//   BENCHMARK(BM_Case)->Name("case/paired")->Iterations(1)->Unit(benchmark::kMillisecond);

#include <benchmark/benchmark.h>

#include <functional>

namespace kestro::bench {

// Each side answers false when its run failed; the benchmark then ends with an error.
void run_paired(benchmark::State& state, int rounds, const std::function<bool()>& ours,
                const std::function<bool()>& reference);

}  // namespace kestro::bench
