// Reading the content repository's index (1,000 games) and a release manifest (200,000 files)
// with the kit, against building nlohmann::json's tree from the same text. Goal: the manifest
// parses in under 300 ms.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <string>

#include "core/catalog/game.hpp"
#include "core/catalog/repository_index.hpp"
#include "core/gamefiles/manifest.hpp"
#include "core/gamefiles/update_queries.hpp"
#include "manifest_fixture.hpp"
#include "paired.hpp"

namespace {

const std::string& index_text() {
  static const std::string text = [] {
    std::string out = R"({"version":42,"name":"main","games":{)";
    for (int i = 0; i < 1000; ++i) {
      if (i) out += ',';
      out += fmt::format(
          R"("game-{0}":{{"name":"Game {0}","order":{0},"preRelease":{1},"gameId":{0},)"
          R"("platforms":{{"windows":{{"main":"1.{0}.3","fragments":["base","hd"],"executable":"bin/Game{0}.exe"}},)"
          R"("linux":null}},"assets":{{"meta":{{"main":"{2:040x}"}}}},"authUrl":"https://auth.example/{0}",)"
          R"("configUrl":"https://config.example/{0}","servers":{{"eu":{{"host":"eu{0}.example","port":5555}},)"
          R"("us":{{"host":"us{0}.example","port":5556}}}}}})",
          i, i % 10 == 0 ? "true" : "false", static_cast<unsigned long long>(i) * 2654435761ULL);
    }
    out += "}}";
    return out;
  }();
  return text;
}

void BM_IndexParse_ours(benchmark::State& state) {
  const std::string& text = index_text();
  for (auto _ : state) {
    auto index = kestro::catalog::parse_vaziza_repository(text);
    if (!index) state.SkipWithError(index.error().text().c_str());
    benchmark::DoNotOptimize(index->games.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_IndexParse_reference(benchmark::State& state) {
  const std::string& text = index_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// One parse of the manifest is long (a run of the benchmark would time one or two cold parses),
// so the two sides are timed round by round in alternating order.
void BM_ManifestParse200k(benchmark::State& state) {
  const std::string& text = kestro::bench::manifest_200k_text();
  kestro::bench::run_paired(
      state, 10,
      [&text] {
        auto manifest = kestro::gamefiles::parse_game_manifest(text);
        benchmark::DoNotOptimize(manifest);
        return manifest.has_value() && manifest->size() == 20;
      },
      [&text] {
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v.size());
        return v.size() == 20;
      });
}

// The update comparison on top of two parsed manifests of 200,000 files.
void BM_ManifestCompare200k(benchmark::State& state) {
  const auto remote = kestro::gamefiles::parse_game_manifest(kestro::bench::manifest_200k_text()).value();
  const auto local = remote;
  for (auto _ : state) {
    auto info = kestro::gamefiles::compare_manifests(remote, local);
    benchmark::DoNotOptimize(info.full_size);
  }
}

// 1,000 games as a refresh of unchanged games answers them: written anew each time, against the
// writer that keeps each game's text from the list before.
std::vector<kestro::catalog::Game> game_list() {
  std::vector<kestro::catalog::Game> games(1000);
  for (int i = 0; i < 1000; ++i) {
    auto& g = games[static_cast<std::size_t>(i)];
    g.uid = fmt::format("game-{}", i);
    g.name = fmt::format("Game {}", i);
    g.version = g.latest_version.emplace(fmt::format("1.{}.0", i));
    g.icon = g.logo = fmt::format("file:///home/player/.local/share/launcher/repositories/game-{}/data/logo.png", i);
    g.release_info.emplace().display_name = g.name;
    g.servers.emplace().insert_or_assign("eu", kestro::catalog::ServerEntry{fmt::format("eu{}.example", i), 5555});
  }
  return games;
}

void BM_GameListWrite_fresh(benchmark::State& state) {
  const auto games = game_list();
  for (auto _ : state) benchmark::DoNotOptimize(kestro::catalog::serialize_game_list(games).size());
}

void BM_GameListWrite_kept(benchmark::State& state) {
  const auto games = game_list();
  kestro::catalog::GameListWriter writer;
  writer.write(games);
  for (auto _ : state) benchmark::DoNotOptimize(writer.write(games).size());
}

}  // namespace

BENCHMARK(BM_GameListWrite_fresh)->Name("game_list_1000_unchanged/fresh")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GameListWrite_kept)->Name("game_list_1000_unchanged/kept")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexParse_ours)->Name("catalog_index_1000_games/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexParse_reference)->Name("catalog_index_1000_games/reference")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManifestParse200k)
    ->Name("manifest_200k_files/paired")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_ManifestCompare200k)->Name("manifest_200k_files_compare")->Unit(benchmark::kMillisecond);
