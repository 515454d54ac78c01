/*
 * Collects log events in memory by installing a filter and a recording sink as the logging
 * pipeline while a LogCapture lives. The sink appends under its own mutex and then wakes waiters.
 * Queries read that same list under the lock or from a copy, so logging may go on while a test
 * looks.
 */
#include "support/log_capture.hpp"

#include <algorithm>
#include <condition_variable>

namespace kestro::test {

namespace {
class MinLevel : public log::Filter {
 public:
  explicit MinLevel(log::Level min) : min_(min) {}
  bool enabled(log::Level level, std::string_view) const noexcept override { return level >= min_; }

 private:
  log::Level min_;
};
}  // namespace

class LogCapture::Recorder : public log::Sink {
 public:
  void write(const log::Event& e) override {
    {
      std::lock_guard lock(mu);
      lines.push_back({e.level, std::string(e.target), e.message, e.fields});
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    grown.notify_all();
  }
  mutable std::mutex mu;
  mutable std::condition_variable grown;
  std::vector<Line> lines;
};

LogCapture::LogCapture(log::Level min_level) : recorder_(std::make_shared<Recorder>()) {
  log::install(std::make_shared<MinLevel>(min_level), {recorder_});
}

LogCapture::~LogCapture() { log::uninstall(); }

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(recorder_->mu);
  return recorder_->lines;
}

std::vector<std::string> LogCapture::messages_containing(const std::string& needle) const {
  std::vector<std::string> out;
  // Searches a copy, so the recorder is not locked meanwhile.
  for (const auto& l : lines()) {
    if (l.message.find(needle) != std::string::npos) out.push_back(l.message);
  }
  return out;
}

std::string LogCapture::everything() const {
  std::string out;
  for (const auto& l : lines()) {
    out += l.message;
    for (const auto& f : l.fields) out += " " + f.name + "=" + f.value;
    out += "\n";
  }
  return out;
}

bool LogCapture::wait_for(const std::string& needle, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(recorder_->mu);
  // Recounts the whole list at each wake-up, so messages logged before the call count too.
  return recorder_->grown.wait_for(lock, timeout, [&] {
    const auto& lines = recorder_->lines;
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const Line& l) {
             return l.message.find(needle) != std::string::npos;
           })) >= count;
  });
}

}  // namespace kestro::test
