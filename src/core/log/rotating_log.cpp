/*
 * Keeps an append-only log file within a size limit by renaming full files to numbered copies.
 * Opening measures the file once; after that the size is counted in memory as each write succeeds.
 * A negative descriptor is the shared sign that there is no current file: rotation sets it first
 * and replaces it only when the new file is open, and the next write sees it and tries to recover.
 * Writing takes the lock and calls rotation with it held, so rotation must not lock again.
 */
#include "core/log/rotating_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

namespace kestro::log {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Stops at the largest value instead of wrapping. A wrapped sum would look small and pass the size
// test in write_rotating_log.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A stat that fails for whatever reason counts as absent, and rotation then skips the step for
// that file.
bool file_exists(const std::filesystem::path& p) noexcept {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Reads errno, so call it straight after the failed system call, before another call can change
// the value.
util::IoError last_error() { return util::IoError::from_errno(errno); }

int open_file(const std::filesystem::path& p, int flags) {
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Setting -1 makes a second call harmless, which the destructor relies on after a failed rotation.
void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::uint64_t log_max_bytes(std::uint64_t max_size_mb) noexcept {
  if (max_size_mb == 0) return kMiB;
  // The cap comes before the multiplication, so a huge setting cannot overflow: 5000 becomes 1024,
  // giving 1073741824 bytes.
  return std::min<std::uint64_t>(max_size_mb, 1024) * kMiB;
}

std::uint32_t log_max_files(std::uint8_t max_files) noexcept { return std::clamp<std::uint32_t>(max_files, 1, 20); }

std::filesystem::path rotated_log_path(const std::filesystem::path& path, std::uint32_t index) {
  std::string name = path.filename().string();
  if (name.empty()) name = kLogFileName;
  name += '.';
  name += std::to_string(index);
  return path.parent_path() / name;
}

RotatingLogWriter::~RotatingLogWriter() { close_fd(fd_); }

std::uint64_t RotatingLogWriter::current_size() const {
  std::lock_guard lock(mu_);
  return current_size_;
}

bool RotatingLogWriter::has_file() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

Expected<std::shared_ptr<RotatingLogWriter>, util::IoError> open_rotating_log(std::filesystem::path path,
                                                                              std::uint64_t max_bytes,
                                                                              std::uint32_t max_files) {
  // Uses new because the constructor is private and make_shared could not reach it. Nobody else
  // has the writer yet, so no lock is needed here.
  std::shared_ptr<RotatingLogWriter> w(new RotatingLogWriter(std::move(path), max_bytes, max_files));
  w->fd_ = open_file(w->path_, O_APPEND);
  if (w->fd_ < 0) return unexpected(last_error());
  struct stat st;
  // If the size cannot be read, counting starts at 0.
  w->current_size_ = ::fstat(w->fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (w->current_size_ > w->max_bytes_) {
    if (auto rotated = rotate_log_files(*w); !rotated) return unexpected(rotated.error());
  }
  return w;
}

WriteResult rotate_log_files(RotatingLogWriter& w) {
  // Closing first means that every early return below leaves the writer without a file, the state
  // that write_rotating_log checks for.
  close_fd(w.fd_);
  const auto oldest = rotated_log_path(w.path_, w.max_files_);
  if (file_exists(oldest) && ::unlink(oldest.c_str()) != 0) return unexpected(last_error());
  // Runs from the highest index down, as rename replaces an existing target. With max_files_ 3, .3
  // is deleted, then .2 becomes .3 and .1 becomes .2, leaving .1 free for the current file. With 1
  // the loop does not run. The test for 0 keeps the unsigned subtraction from wrapping.
  for (std::uint32_t i = w.max_files_ > 0 ? w.max_files_ - 1 : 0; i >= 1; --i) {
    const auto from = rotated_log_path(w.path_, i);
    if (file_exists(from) && ::rename(from.c_str(), rotated_log_path(w.path_, i + 1).c_str()) != 0) {
      return unexpected(last_error());
    }
  }
  if (file_exists(w.path_) && ::rename(w.path_.c_str(), rotated_log_path(w.path_, 1).c_str()) != 0) {
    return unexpected(last_error());
  }
  const int fd = open_file(w.path_, O_TRUNC);
  if (fd < 0) return unexpected(last_error());
  w.fd_ = fd;
  w.current_size_ = 0;
  return {};
}

WriteResult write_rotating_log(RotatingLogWriter& w, std::string_view bytes) {
  std::lock_guard lock(w.mu_);
  // After a failed rotation every write tries again, so the file comes back once the cause is
  // gone. The full file that the failed rotation left behind goes through the rotation; when the
  // rotation got as far as moving it away, only the new file is missing, and shifting the copies
  // again would push the oldest ones out with nothing new to keep.
  if (w.fd_ < 0) {
    if (file_exists(w.path_)) {
      if (auto rotated = rotate_log_files(w); !rotated) return rotated;
    } else {
      const int fd = open_file(w.path_, O_APPEND);
      if (fd < 0) return unexpected(last_error());
      w.fd_ = fd;
      w.current_size_ = 0;
    }
  }
  // The size test comes once, before the first byte: a line is never split across two files.
  if (saturating_add(w.current_size_, bytes.size()) > w.max_bytes_) {
    // With a limit of 1048576 and 1048500 bytes in the file, 76 more still fit, while 77 rotate
    // first. A buffer larger than the limit itself goes whole into the new file.
    if (auto rotated = rotate_log_files(w); !rotated) return rotated;
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(w.fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    if (n == 0) return unexpected(util::IoError::custom("failed to write whole buffer"));
    // Counted per write, so the size stays right even if a later part of the buffer fails.
    w.current_size_ = saturating_add(w.current_size_, static_cast<std::uint64_t>(n));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace kestro::log
