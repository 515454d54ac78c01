#pragma once

// While one lives, this process opens no more files: every open fails with "Too many open files"
// (EMFILE), as in a launcher busy at its limit. It lowers the soft limit near what is open and
// holds every descriptor left below it; both are given back at its end.
//
//   { test::NoFreeFiles none; result = load(); }   // the load met a full table

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <vector>

namespace kestro::test {

class NoFreeFiles {
 public:
  NoFreeFiles() {
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (base >= 0) held_.push_back(base);
    const auto open_now = static_cast<rlim_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
    limited_ = ::getrlimit(RLIMIT_NOFILE, &was_) == 0;
    if (limited_) {
      struct rlimit low = was_;
      if (low.rlim_cur > open_now + 8) low.rlim_cur = open_now + 8;
      limited_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    while (base >= 0) {
      const int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~NoFreeFiles() {
    for (const int fd : held_) ::close(fd);
    if (limited_) ::setrlimit(RLIMIT_NOFILE, &was_);
  }
  NoFreeFiles(const NoFreeFiles&) = delete;
  NoFreeFiles& operator=(const NoFreeFiles&) = delete;

 private:
  std::vector<int> held_;
  struct rlimit was_ {};
  bool limited_ = false;
};

}  // namespace kestro::test
