#pragma once

// A program a test starts and talks to while it runs: its standard input is a pipe the test
// writes, its standard output a pipe the test reads. Killed and reaped when destroyed.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/wait_limits.hpp"

namespace kestro::test {

class ChildProcess {
 public:
  // Starts `argv[0]` (a path) with `argv`; throws when it cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }
  void write_stdin(const std::string& bytes);
  void close_stdin();
  // Waits for the program to end, reading its standard output: the output, and the exit status
  // (nothing when it did not end within `timeout`, or ended by a signal).
  std::pair<std::string, std::optional<int>> wait(std::chrono::milliseconds timeout = kProcessWait.limit);

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
};

}  // namespace kestro::test
