#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/log.hpp"
#include "support/wait_limits.hpp"

namespace kestro::test {

// Installs a pipeline that passes every event at `min_level` and above into memory, for the
// length of one test, and removes it afterwards.
class LogCapture {
 public:
  explicit LogCapture(log::Level min_level = log::Level::Trace);
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  struct Line {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<log::Field> fields;
  };
  std::vector<Line> lines() const;
  // Messages (in order) whose text contains `needle`.
  std::vector<std::string> messages_containing(const std::string& needle) const;
  // Every message and field value joined, to check that a secret appears nowhere.
  std::string everything() const;
  // Waits until at least `count` messages contain `needle`; false on time-out.
  bool wait_for(const std::string& needle, std::size_t count,
                std::chrono::milliseconds timeout = kInProcessWait.limit) const;

 private:
  class Recorder;
  std::shared_ptr<Recorder> recorder_;
};

}  // namespace kestro::test
