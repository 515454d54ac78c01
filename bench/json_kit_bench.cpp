// Reading a 10 MB document of manifest-like records with the kit into typed records, against
// building nlohmann::json's tree from the same text.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace {

namespace json = kestro::json;

struct BenchFragment {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string hash;
};
// The pointer parameter is unnamed and never read; its type alone tells the json_record overloads
// apart.
constexpr auto json_record(const BenchFragment*) {
  using R = BenchFragment;
  return json::record<R>("BenchFragment", json::field("offset", &R::offset), json::field("size", &R::size),
                         json::field("hash", &R::hash));
}

struct BenchFile {
  std::string path;
  std::uint64_t size = 0;
  std::string hash;
  bool executable = false;
  std::vector<BenchFragment> fragments;
};
// manifest_text() writes both defaulted() fields for each file, so the benchmark covers reading
// them too.
constexpr auto json_record(const BenchFile*) {
  using R = BenchFile;
  return json::record<R>("BenchFile", json::field("path", &R::path), json::field("size", &R::size),
                         json::field("hash", &R::hash), json::field("executable", &R::executable).defaulted(),
                         json::field("fragments", &R::fragments).defaulted());
}

struct BenchManifest {
  std::string version;
  std::vector<BenchFile> files;
};
constexpr auto json_record(const BenchManifest*) {
  using R = BenchManifest;
  return json::record<R>("BenchManifest", json::field("version", &R::version), json::field("files", &R::files));
}

// Built on the first call, which both benchmarks make before their timed loops, and then shared,
// so they read identical text.
const std::string& manifest_text() {
  static const std::string text = [] {
    std::string out = R"({"version":"1.2.3","files":[)";
    // The size is tested before each file, so the last record is whole and the text ends a little
    // above 10,485,760 bytes.
    for (int i = 0; out.size() < 10 * 1024 * 1024; ++i) {
      if (i) out += ',';
      // File 100 gets dir3 (100 % 97), size 4700 and executable true (100 % 50 is 0). The index is
      // widened before the multiplication so that the product doesn't overflow an int.
      out += fmt::format(
          R"({{"path":"data/dir{}/file_{:06}.bin","size":{},"hash":"{:040x}","executable":{},"fragments":[)", i % 97, i,
          1000 + i * 37, static_cast<unsigned long long>(i) * 2654435761ULL, i % 50 == 0);
      for (int f = 0; f < 2; ++f) {
        if (f) out += ',';
        // i * 2 + f numbers the fragments across all files: file 3, fragment 1 is number 7, with
        // hash value 7 * 40503 = 283521.
        out += fmt::format(R"({{"offset":{},"size":{},"hash":"{:040x}"}})", f * 65536, 65536,
                           static_cast<unsigned long long>(i * 2 + f) * 40503ULL);
      }
      out += "]}";
    }
    out += "]}";
    return out;
  }();
  return text;
}

void BM_ManifestParse_ours(benchmark::State& state) {
  const std::string& text = manifest_text();
  for (auto _ : state) {
    // The records are destroyed at the end of each iteration, so freeing them is timed, as it is
    // for the tree in the reference.
    auto m = json::read_text<BenchManifest>(text);
    benchmark::DoNotOptimize(m.files.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ManifestParse_reference(benchmark::State& state) {
  const std::string& text = manifest_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_ManifestParse_ours)->Name("json_manifest_10mb/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManifestParse_reference)->Name("json_manifest_10mb/reference")->Unit(benchmark::kMillisecond);
