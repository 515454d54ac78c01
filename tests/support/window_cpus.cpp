#include "support/window_cpus.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

extern char** environ;

namespace kestro::test {

std::string window_cpus() {
  const char* cpus = std::getenv("KESTRO_TEST_WINDOW_CPUS");
  return cpus ? cpus : "";
}

std::vector<std::string> on_window_cpus(std::vector<std::string> argv) {
  const std::string cpus = window_cpus();
  if (cpus.empty()) return argv;
  argv.insert(argv.begin(), {"taskset", "--cpu-list", cpus});
  return argv;
}

void pin_to_window_cpus() {
  const std::string cpus = window_cpus();
  if (cpus.empty()) return;
  const std::string pid = std::to_string(::getpid());
  std::vector<const char*> argv{"taskset", "--all-tasks", "--pid", "--cpu-list", cpus.c_str(), pid.c_str(), nullptr};
  // It tells what it changed on its standard output, which is the test's.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  int status = -1;
  if (::posix_spawnp(&child, argv[0], &quiet, nullptr, const_cast<char**>(argv.data()), environ) == 0) {
    ::waitpid(child, &status, 0);
  }
  posix_spawn_file_actions_destroy(&quiet);
  EXPECT_TRUE(child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "taskset could not pin this process to KESTRO_TEST_WINDOW_CPUS=" << cpus;
}

}  // namespace kestro::test
