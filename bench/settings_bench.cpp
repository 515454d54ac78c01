// Every consumer of the settings reads the file again, so reading the settings document runs
// often. Reading and writing the default document with the settings forms, against building and
// dumping nlohmann::json's tree of the same text; and the whole file load and save.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/settings/settings_store.hpp"
#include "core/util/known_folders.hpp"

namespace {

const std::string& default_document() {
  static const std::string text =
      kestro::settings::settings_to_pretty_json(kestro::settings::settings_default()).value();
  return text;
}

void BM_SettingsRead_ours(benchmark::State& state) {
  const std::string& text = default_document();
  for (auto _ : state) {
    auto s = kestro::settings::parse_settings_json(text);
    benchmark::DoNotOptimize(s->font_scale);
  }
}

void BM_SettingsRead_reference(benchmark::State& state) {
  const std::string& text = default_document();
  for (auto _ : state) {
    auto v = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(v.size());
  }
}

void BM_SettingsWrite_ours(benchmark::State& state) {
  const kestro::settings::Settings s = kestro::settings::settings_default();
  for (auto _ : state) {
    auto text = kestro::settings::settings_to_pretty_json(s);
    benchmark::DoNotOptimize(text->data());
  }
}

void BM_SettingsWrite_reference(benchmark::State& state) {
  const auto tree = nlohmann::ordered_json::parse(default_document());
  for (auto _ : state) {
    auto text = tree.dump(2);
    benchmark::DoNotOptimize(text.data());
  }
}

// The configuration folder of the file benchmarks: a fresh folder under the temporary folder.
std::filesystem::path bench_config_dir() {
  static const std::filesystem::path dir = [] {
    auto d = kestro::util::temp_dir() / ("kestro-bench-settings-" + std::to_string(::getpid()));
    ::setenv("KESTRO_LAUNCHER_CONFIG_DIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

void BM_SettingsLoadFile(benchmark::State& state) {
  bench_config_dir();
  if (!kestro::settings::save_settings_blocking(kestro::settings::settings_default()))
    state.SkipWithError("cannot save");
  for (auto _ : state) {
    auto s = kestro::settings::load_settings_blocking();
    benchmark::DoNotOptimize(s->font_scale);
  }
}

// Includes the flushes to disk that make the save atomic.
void BM_SettingsSaveFile(benchmark::State& state) {
  const auto dir = bench_config_dir();
  const kestro::settings::Settings s = kestro::settings::settings_default();
  for (auto _ : state) {
    if (!kestro::settings::save_settings_blocking(s)) state.SkipWithError("cannot save");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

BENCHMARK(BM_SettingsRead_ours)->Name("settings_read_default/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingsRead_reference)->Name("settings_read_default/reference")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingsWrite_ours)->Name("settings_write_default/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingsWrite_reference)->Name("settings_write_default/reference")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingsLoadFile)->Name("settings_load_file")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingsSaveFile)->Name("settings_save_file")->Unit(benchmark::kMicrosecond)->UseRealTime();
