#pragma once

// Keeps one chatty line from drowning the log: the rotating file holds a few MiB, and a line
// written in a loop (a game calling in a tight loop, a retry storm) would rotate every kept copy
// away, with whatever explained the problem. Each kind of line (its source file and line, or its
// target and message when it has no source) may pass `lines` times in a window of `window`;
// further lines of that kind in the window are counted instead of written, and the count is
// written once the window is over, as the WARN line "log_lines_suppressed" at the flooding call
// site (fields "suppressed", "window_seconds" and "first_suppressed", the first line held back).
// A count is written when the next line of any kind passes after its window, or when the guard
// goes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/log/log.hpp"

namespace kestro::log {

struct FloodLimits {
  std::size_t lines = 200;
  std::chrono::steady_clock::duration window = std::chrono::seconds(10);
};

class FloodGuard final : public Sink {
 public:
  using Limits = FloodLimits;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit FloodGuard(std::vector<std::shared_ptr<Sink>> outputs, Limits limits = {}, Clock clock = {});
  FloodGuard(const FloodGuard&) = delete;
  FloodGuard& operator=(const FloodGuard&) = delete;
  // Writes the counts still held back.
  ~FloodGuard() override;

  void write(const Event& event) override;

 private:
  struct Kind {
    std::string target;
    std::string file;
    int line = 0;
    std::chrono::steady_clock::time_point window_start;
    std::size_t passed = 0;
    std::uint64_t suppressed = 0;
    std::string first_suppressed;
  };

  // A count taken out of its kind, written after the lock is let go.
  struct Summary {
    std::string target;
    std::string file;
    int line = 0;
    std::vector<Field> fields;
  };

  // Takes the kind's count out (into `out` when there is one) and starts a new window at `now`.
  void close_window(Kind& kind, std::chrono::steady_clock::time_point now, std::vector<Summary>& out) const;
  void write_out(const Event& event) const;
  void write_summaries(std::vector<Summary>& summaries) const;

  const std::vector<std::shared_ptr<Sink>> outputs_;
  const Limits limits_;
  const Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Kind> kinds_;
  std::chrono::steady_clock::time_point next_sweep_{};
};

}  // namespace kestro::log
