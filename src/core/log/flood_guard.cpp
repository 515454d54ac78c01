/*
 * Forwards events to the outputs, counting them by kind and holding back those over the limit of a
 * window. One mutex covers the table of kinds and the sweep time; finished counts are collected
 * under it and written only after it is let go, so slow outputs do not hold up the counting.
 * Summaries go straight to the outputs, not through write(), so they are not counted themselves.
 */
#include "core/log/flood_guard.hpp"

#include <fmt/format.h>

#include <utility>

namespace kestro::log {

namespace {

std::string kind_key(const Event& event) {
  // Different messages from one call site share a key and thus one allowance.
  if (event.file) return fmt::format("{}:{}:{}", event.target, event.file, event.line);
  return fmt::format("{}::{}", event.target, event.message);
}

}  // namespace

FloodGuard::FloodGuard(std::vector<std::shared_ptr<Sink>> outputs, Limits limits, Clock clock)
    : outputs_(std::move(outputs)),
      limits_(limits),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

FloodGuard::~FloodGuard() {
  std::vector<Summary> summaries;
  const auto now = clock_();
  // Takes no lock, so no other thread may still be in write(). Windows are closed here even when
  // they are not over yet.
  for (auto& [key, kind] : kinds_) close_window(kind, now, summaries);
  write_summaries(summaries);
}

void FloodGuard::close_window(Kind& kind, std::chrono::steady_clock::time_point now, std::vector<Summary>& out) const {
  if (kind.suppressed > 0) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits_.window).count();
    out.push_back(Summary{kind.target,
                          kind.file,
                          kind.line,
                          {{"suppressed", std::to_string(kind.suppressed)},
                           {"window_seconds", std::to_string(seconds)},
                           {"first_suppressed", std::move(kind.first_suppressed)}}});
  }
  kind.window_start = now;
  kind.passed = 0;
  kind.suppressed = 0;
  // Needed after the move above, which leaves the string in an unspecified state.
  kind.first_suppressed.clear();
}

void FloodGuard::write_out(const Event& event) const {
  for (const auto& output : outputs_) output->write(event);
}

void FloodGuard::write_summaries(std::vector<Summary>& summaries) const {
  for (auto& s : summaries) {
    write_out(Event{Level::Warn, s.target, s.file.empty() ? nullptr : s.file.c_str(), s.line, "log_lines_suppressed",
                    std::move(s.fields)});
  }
}

void FloodGuard::write(const Event& event) {
  std::vector<Summary> summaries;
  bool pass = true;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    // Counts of kinds that went quiet, and kinds not seen for a window, are swept once a window,
    // so that the table holds only the call sites of the last window.
    if (now >= next_sweep_) {
      for (auto it = kinds_.begin(); it != kinds_.end();) {
        if (now - it->second.window_start < limits_.window) {
          ++it;
        } else if (it->second.suppressed > 0) {
          // The kind stays with a fresh window and a zero count; a later sweep erases it if it
          // remains quiet.
          close_window(it->second, now, summaries);
          ++it;
        } else {
          it = kinds_.erase(it);
        }
      }
      next_sweep_ = now + limits_.window;
    }
    // Looked up after the sweep, which may have erased this kind or already restarted its window.
    auto [it, added] = kinds_.try_emplace(kind_key(event));
    Kind& kind = it->second;
    if (added) {
      kind.target = std::string(event.target);
      kind.file = event.file ? event.file : "";
      kind.line = event.line;
      kind.window_start = now;
    } else if (now - kind.window_start >= limits_.window) {
      close_window(kind, now, summaries);
    }
    if (kind.passed < limits_.lines) {
      ++kind.passed;
    } else {
      // With a limit of 200, 250 events in one window give 200 written and 50 counted, and the
      // 201st message is the one kept.
      if (kind.suppressed++ == 0) kind.first_suppressed = event.message;
      pass = false;
    }
  }
  // Written first, so the count of the old window precedes the event that ended it.
  write_summaries(summaries);
  if (pass) write_out(event);
}

}  // namespace kestro::log
