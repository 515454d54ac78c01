// Deep verification against coreutils' sha1sum over the same files in the same run, both reading
// from a warm page cache, the two taking turns: one file of 2 GiB (hashing speed) and 20,000 files
// of 64 KiB (what each file costs besides its bytes). Goal: ours at least as fast as sha1sum in
// both (median time ratio ours/reference <= 1.0). Files per second of both sides are reported
// as counters of the small-file case. Quick verification is measured against find over 100,000
// small files (see its case below).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/gamefiles/verifier.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/known_folders.hpp"
#include "core/util/uuid.hpp"
#include "paired.hpp"
#include "platform/child_env.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBigFile = 2ull << 30;
constexpr int kSmallFiles = 20000;
constexpr std::size_t kSmallFile = 64u << 10;

// An install folder with its hash file, filled with pseudo-random bytes, and the names of its
// files relative to it (what sha1sum is given).
struct Tree {
  explicit Tree(const std::string& name)
      : dir(kestro::util::temp_dir() / ("kestro-bench-" + name + "-" + kestro::util::uuid_v4())) {
    fs::create_directories(dir);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Writes `size` bytes in pieces of at most 64 MiB and hashes them on the way.
  void add(const std::string& relative, std::uint64_t size) {
    fs::create_directories((dir / relative).parent_path());
    const int fd = ::open((dir / relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    std::string piece;
    for (std::uint64_t left = size; left > 0;) {
      piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, 64u << 20)));
      for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) {
        const std::uint64_t r = random();
        std::memcpy(piece.data() + i, &r, 8);
      }
      EVP_DigestUpdate(ctx, piece.data(), piece.size());
      (void)!::write(fd, piece.data(), piece.size());
      left -= piece.size();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
    if (!listed.empty()) listed += ",";
    listed += fmt::format(R"("{}":{{"hash":"{}","size":{}}})", relative, hex, size);
    names.push_back(relative);
    bytes += size;
  }
  void finish() {
    std::FILE* f = std::fopen((dir / ".hashes.json").c_str(), "w");
    std::fprintf(f, R"({"base":{"files":{%s}}})", listed.c_str());
    std::fclose(f);
  }

  std::uint64_t random() { return rng(); }

  fs::path dir;
  std::vector<std::string> names;
  std::uint64_t bytes = 0;
  std::string listed;
  std::mt19937_64 rng{42};
};

// Reads every file once so both sides start from the page cache.
bool warm(const Tree& tree) {
  std::vector<char> buf(1 << 20);
  for (const auto& name : tree.names) {
    const int fd = ::open((tree.dir / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
  return true;
}

bool verify(kestro::Runtime& rt, const Tree& tree, kestro::gamefiles::VerifyMode mode, std::uint64_t expected_files) {
  kestro::gamefiles::VerificationRegistry registry;
  auto r = rt.block_on(kestro::gamefiles::start_verification(rt, registry, {}, "bench", tree.dir.string(), mode));
  return r && r->success && r->passed == expected_files;
}

// A program found on PATH with `args`, started in the tree's folder, its output thrown away.
bool run_in(const Tree& tree, std::vector<std::string> args) {
  std::vector<std::string> env = kestro::platform::child_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, tree.dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int status = 0;
  const bool ok = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0 &&
                  waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return ok;
}

// sha1sum with the tree's names.
bool sha1sum(const Tree& tree) {
  std::vector<std::string> args = {"sha1sum", "--"};
  args.insert(args.end(), tree.names.begin(), tree.names.end());
  return run_in(tree, std::move(args));
}

// Both sides over the whole tree, taking turns; files per second of each side from its median.
void compare_with_sha1sum(benchmark::State& state, Tree& tree, int rounds) {
  tree.finish();
  if (!warm(tree)) {
    state.SkipWithError("cannot read the tree");
    return;
  }
  kestro::Runtime rt(kestro::Runtime::Options{2, 2});
  const std::size_t files = tree.names.size();
  kestro::bench::run_paired(
      state, rounds, [&] { return verify(rt, tree, kestro::gamefiles::VerifyMode::Deep, files); },
      [&] { return sha1sum(tree); });
  for (const char* side : {"ours", "reference"}) {
    const auto it = state.counters.find(fmt::format("{}_ms", side));
    if (it != state.counters.end() && it->second.value > 0) {
      state.counters[fmt::format("{}_files_per_s", side)] = static_cast<double>(files) / (it->second.value / 1000.0);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(tree.bytes));
}

void BM_DeepVerifyOneBigFile(benchmark::State& state) {
  Tree tree("verify-big");
  tree.add("big.bin", kBigFile);
  compare_with_sha1sum(state, tree, 5);
}
BENCHMARK(BM_DeepVerifyOneBigFile)
    ->Name("DeepVerify2GiB/paired")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_DeepVerifySmallFiles(benchmark::State& state) {
  Tree tree("verify-small");
  for (int i = 0; i < kSmallFiles; ++i) tree.add(fmt::format("d{:03}/f{:05}.bin", i / 200, i), kSmallFile);
  compare_with_sha1sum(state, tree, 7);
}
BENCHMARK(BM_DeepVerifySmallFiles)
    ->Name("DeepVerify20000x64KiB/paired")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// Quick verification of many small files against find printing each one's size: both look up
// every file's metadata, from the page cache. Goal: ours at most find's time (the launcher's
// start, outside this bench, is in the end-to-end row of bench/run-e2e-files).
void BM_QuickVerifyManyFiles(benchmark::State& state) {
  Tree tree("verify-quick");
  constexpr int kFiles = 100000;
  for (int i = 0; i < kFiles; ++i) tree.add(fmt::format("data/d{:04}/f{:06}.bin", i / 100, i), tree.random() % 1025);
  tree.finish();
  kestro::Runtime rt(kestro::Runtime::Options{2, 2});
  kestro::bench::run_paired(
      state, 9, [&] { return verify(rt, tree, kestro::gamefiles::VerifyMode::Quick, kFiles); },
      [&] {
        return run_in(tree, {"find", ".", "-printf", "%s\\n"});
      });
}
BENCHMARK(BM_QuickVerifyManyFiles)
    ->Name("QuickVerify100000/paired")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
