// Eight threads logging 20,000 events each into the rotating log file (1 MiB limit, 20 copies)
// through the installed pipeline, against the same number of equally long lines written by eight
// threads straight to one appending file: the cost of filtering, formatting, the writer's lock and
// the rotations over the bare system calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/log/filter.hpp"
#include "core/log/format.hpp"
#include "core/log/logging.hpp"
#include "core/util/known_folders.hpp"
#include "core/util/uuid.hpp"

namespace {

namespace fs = std::filesystem;
namespace log = kestro::log;

// Together 8 * 20,000 = 160,000 lines in each iteration, on both sides.
constexpr int kThreads = 8;
constexpr int kLines = 20'000;
constexpr std::string_view kTarget = "kestro_launcher_lib::bench::log";

struct TempDir {
  TempDir() : path(kestro::util::temp_dir() / ("kestro-bench-" + kestro::util::uuid_v4())) {
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Each thread gets its own copy of the body and a number from 0 to 7. All are joined before the
// return, so callers may then uninstall the pipeline or close the file with no writer left.
template <class Body>
void run_threads(Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (auto& th : threads) th.join();
}

// Five iterations make 5 * 160,000 = 800,000 items. The casts to 64 bits come first, so the
// products are not worked out in int.
void set_counters(benchmark::State& state, std::int64_t bytes_per_run) {
  const auto lines = static_cast<std::int64_t>(state.iterations()) * kThreads * kLines;
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes_per_run);
}

void BM_RotatingLog_ours(benchmark::State& state) {
  TempDir dir;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Emptied outside the timed span, so each iteration starts without old log files and the byte
    // count below covers a single run.
    fs::remove_all(dir.path);
    fs::create_directories(dir.path);
    auto writer = log::open_rotating_log(dir.path / log::kLogFileName, log::log_max_bytes(1), log::log_max_files(20));
    if (!writer) {
      state.SkipWithError(writer.error().text().c_str());
      return;
    }
    // The pipeline has to be in place before the threads start, as their events go through it.
    log::install(std::make_shared<const log::DirectiveFilter>(log::default_directives(false)),
                 {std::make_shared<log::FileSink>(log::SharedLogWriter(*writer), log::FileFormat::Text)});
    state.ResumeTiming();
    run_threads([](int t) {
      for (int n = 0; n < kLines; ++n)
        KLOG_EVENT(log::Level::Info, kTarget, ({{"thread", std::to_string(t)}}), "line {}", n);
    });
    state.PauseTiming();
    // Taken down while the clock is stopped and before the files are measured, so neither step
    // adds to the time.
    log::uninstall();
    // Starts from 0 each time, so what remains is the last run's total over all files in the
    // folder; set_counters multiplies it by the iterations.
    bytes = 0;
    for (const auto& entry : fs::directory_iterator(dir.path)) bytes += entry.file_size();
    state.ResumeTiming();
  }
  set_counters(state, static_cast<std::int64_t>(bytes));
}

void BM_RotatingLog_reference(benchmark::State& state) {
  TempDir dir;
  // A line as long as the ones the pipeline writes.
  const std::string line =
      log::format_text_line(log::Event{log::Level::Info, kTarget, __FILE__, __LINE__, "line 12345", {{"thread", "3"}}},
                            std::chrono::system_clock::now());
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir.path);
    fs::create_directories(dir.path);
    // All eight threads share this descriptor. O_APPEND makes each write go to the current end of
    // the file, so they don't overwrite one another.
    const int fd = ::open((dir.path / "plain.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    state.ResumeTiming();
    run_threads([&](int) {
      // One system call per line, with the text formatted beforehand, so no formatting is timed.
      for (int n = 0; n < kLines; ++n) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    });
    state.PauseTiming();
    ::close(fd);
    state.ResumeTiming();
  }
  set_counters(state, static_cast<std::int64_t>(line.size()) * kThreads * kLines);
}

}  // namespace

// Real time is used because the work is done in other threads, which the CPU time of the main
// thread would miss.
BENCHMARK(BM_RotatingLog_ours)
    ->Name("log_8_threads_x_20000/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_RotatingLog_reference)
    ->Name("log_8_threads_x_20000/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
