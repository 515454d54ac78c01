// Runs every benchmark and, for each pair named "<case>/ours" and "<case>/reference", prints the
// ratio of our time to the reference's, measured in the same run; for a case timed side by side
// ("<case>/paired", paired.hpp) the median ratio of its rounds and their spread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      const std::string side = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
      if (side == "ours" || side == "reference") times_[name.substr(0, slash)][side] = run.GetAdjustedRealTime();
      if (side == "paired" && run.counters.contains("ratio")) paired_[name.substr(0, slash)] = run.counters;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, sides] : times_) {
      const auto ours = sides.find("ours");
      const auto ref = sides.find("reference");
      if (ours == sides.end() || ref == sides.end() || ref->second <= 0) continue;
      std::printf("ratio %-40s ours/reference = %.3f\n", name.c_str(), ours->second / ref->second);
    }
    for (const auto& [name, c] : paired_) {
      std::printf(
          "ratio %-40s ours/reference = %.3f median (%.3f to %.3f over %.0f rounds, order alternated; "
          "medians %.1f ms / %.1f ms)\n",
          name.c_str(), value(c, "ratio"), value(c, "ratio_min"), value(c, "ratio_max"), value(c, "rounds"),
          value(c, "ours_ms"), value(c, "reference_ms"));
    }
  }

 private:
  static double value(const benchmark::UserCounters& counters, const char* name) {
    const auto it = counters.find(name);
    return it == counters.end() ? 0.0 : static_cast<double>(it->second);
  }

  std::map<std::string, std::map<std::string, double>> times_;
  std::map<std::string, benchmark::UserCounters> paired_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
