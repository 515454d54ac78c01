// An export into a new path N folders deep (the guard looks at each folder it makes and at every
// folder above it), against `mkdir -p` of the same path in the same rounds. Goal: linear in N, so
// the ratio at 1,600 levels is about the one at 400.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/settings/export_guard.hpp"
#include "core/util/known_folders.hpp"
#include "core/util/uuid.hpp"
#include "paired.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A fresh root for each run, all removed at the end, so that no side pays for the other's removal.
class DeepRoots {
 public:
  DeepRoots() : base_(kestro::util::temp_dir() / ("kestro-bench-export-" + kestro::util::uuid_v4())) {}
  ~DeepRoots() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // A new path `levels` folders deep below a root of its own.
  fs::path next(std::int64_t levels) {
    fs::path path = base_ / std::to_string(count_++);
    for (std::int64_t i = 0; i < levels; ++i) path /= "a";
    return path;
  }

 private:
  fs::path base_;
  int count_ = 0;
};

bool mkdir_p(const fs::path& folder) {
  char mkdir[] = "mkdir";
  char p[] = "-p";
  char* argv[] = {mkdir, p, const_cast<char*>(folder.c_str()), nullptr};
  pid_t pid = 0;
  int status = 0;
  return posix_spawnp(&pid, "mkdir", nullptr, nullptr, argv, environ) == 0 && waitpid(pid, &status, 0) == pid &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ExportIntoNewDeepPath(benchmark::State& state) {
  const std::int64_t levels = state.range(0);
  DeepRoots roots;
  kestro::bench::run_paired(
      state, 10,
      [&] {
        const fs::path file = roots.next(levels) / "export.json";
        auto target = kestro::settings::open_export_target(file, {.make_folders = true, .name_in_folder = {}});
        return target && target->write("{}").has_value();
      },
      [&] { return mkdir_p(roots.next(levels)); });
}

}  // namespace

BENCHMARK(BM_ExportIntoNewDeepPath)
    ->Name("export_new_deep_path/paired")
    ->Arg(400)
    ->Arg(1600)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
