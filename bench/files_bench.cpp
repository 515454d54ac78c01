// Reading a release manifest of 200,000 files and planning it against the installed manifest of
// the release before (every tenth file changed). Goal: read and plan together under 150 ms. The
// read alone is set against nlohmann::json::parse of the same text in manifest_200k_files/paired.
#include <benchmark/benchmark.h>

#include "core/gamefiles/download_plan.hpp"
#include "core/gamefiles/manifest.hpp"
#include "manifest_fixture.hpp"

namespace {

void BM_ManifestReadAndPlan200k(benchmark::State& state) {
  const std::string& text = kestro::bench::manifest_200k_text(true);
  const kestro::gamefiles::GameManifest installed =
      kestro::gamefiles::parse_game_manifest(kestro::bench::manifest_200k_text()).value();
  for (auto _ : state) {
    auto remote = kestro::gamefiles::parse_game_manifest(text);
    if (!remote) {
      state.SkipWithError(remote.error().text().c_str());
      break;
    }
    auto plan = kestro::gamefiles::compute_download_plan(std::move(*remote), installed);
    if (plan.items.size() != 20000) {
      state.SkipWithError("the plan should fetch every tenth file");
      break;
    }
    benchmark::DoNotOptimize(plan.total_bytes);
  }
}

void BM_Plan200k(benchmark::State& state) {
  const kestro::gamefiles::GameManifest installed =
      kestro::gamefiles::parse_game_manifest(kestro::bench::manifest_200k_text()).value();
  const kestro::gamefiles::GameManifest remote =
      kestro::gamefiles::parse_game_manifest(kestro::bench::manifest_200k_text(true)).value();
  for (auto _ : state) {
    state.PauseTiming();
    kestro::gamefiles::GameManifest copy = remote;
    state.ResumeTiming();
    auto plan = kestro::gamefiles::compute_download_plan(std::move(copy), installed);
    benchmark::DoNotOptimize(plan.total_bytes);
  }
}

}  // namespace

BENCHMARK(BM_ManifestReadAndPlan200k)->Name("manifest_200k_read_and_plan")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plan200k)->Name("manifest_200k_plan_only")->Unit(benchmark::kMillisecond);
