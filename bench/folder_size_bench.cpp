// Measuring a game folder of 100,000 files in 1,000 folders, against `du -sb` of the same tree in
// the same run. Goal: no slower than du (ratio <= 1.0).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/folders/folder_utils.hpp"
#include "core/util/known_folders.hpp"
#include "core/util/uuid.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Holds 10 packs of 100 folders, each folder with 100 files. The constructor makes the tree and
// the destructor removes it, ignoring errors so that it can't throw.
class Tree {
 public:
  Tree() {
    root_ = kestro::util::temp_dir() / ("kestro-bench-" + kestro::util::uuid_v4());
    for (int d = 0; d < 1000; ++d) {
      const fs::path dir = root_ / ("pack" + std::to_string(d / 100)) / ("dir" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        // Sizes run from 0 to 511 bytes: folder 5, file 12 gives 512 % 512 = 0, an empty file. The
        // temporary stream closes at the end of the statement, so one file is open at a time.
        std::ofstream(dir / ("file" + std::to_string(f) + ".bin"))
            << std::string(static_cast<std::size_t>((d * 100 + f) % 512), 'x');
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

const Tree& tree() {
  // Built by the first benchmark that asks, before its timed loop, then shared, so both sides
  // measure the same files.
  static const Tree t;
  return t;
}

void BM_FolderSize100k_ours(benchmark::State& state) {
  const fs::path& root = tree().root();
  for (auto _ : state) {
    auto size = kestro::folders::calculate_folder_size(root);
    if (!size || size->file_count != 100000) state.SkipWithError("walk failed");
    benchmark::DoNotOptimize(size);
  }
}
BENCHMARK(BM_FolderSize100k_ours)->Name("FolderSize100k/ours")->Unit(benchmark::kMillisecond);

void BM_FolderSize100k_reference(benchmark::State& state) {
  const std::string root = tree().root().string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Set up once outside the loop: each spawned du gets /dev/null as its standard output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    char du[] = "du";
    char sb[] = "-sb";
    char* argv[] = {du, sb, const_cast<char*>(root.c_str()), nullptr};
    pid_t pid = 0;
    int status = 0;
    // Waiting for the child makes an iteration cover du from start to exit. posix_spawnp returns
    // an error number, not -1, hence the test against 0.
    if (posix_spawnp(&pid, "du", &actions, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("du failed");
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_FolderSize100k_reference)->Name("FolderSize100k/reference")->Unit(benchmark::kMillisecond);

}  // namespace
