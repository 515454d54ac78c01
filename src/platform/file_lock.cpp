/*
 * Holds a flock through one descriptor, opened on the folder itself and owned by a move-only
 * object, with -1 meaning nothing is held. acquire opens and locks a new one; keep_across_exec,
 * the exec and then adopt carry the same open file into the next program image. Closing the
 * descriptor in the destructor or on move assignment ends this object's hold.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kestro::platform {

namespace {

// Device and inode together identify the folder, so a renamed folder still matches and a new one
// under the old path does not.
bool same_folder(int fd, const std::filesystem::path& folder) {
  struct stat open_st {};
  struct stat path_st {};
  return ::fstat(fd, &open_st) == 0 && ::stat(folder.c_str(), &path_st) == 0 && S_ISDIR(open_st.st_mode) &&
         open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<FileLock, util::IoError> FileLock::acquire(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(util::IoError::from_errno(errno));
  // Owned from here on, so a failed flock closes the descriptor on return, after errno has been
  // read.
  FileLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return unexpected(util::IoError::from_errno(errno));
  return lock;
}

Expected<FileLock, util::IoError> FileLock::adopt(int fd, const std::filesystem::path& folder) {
  // Up to the last line fd has no owner here: on an error it stays open and remains the caller's.
  if (fd < 0 || !same_folder(fd, folder)) return unexpected(util::IoError::from_errno(EBADF));
  // The lock belongs to the open file the descriptor shares with the program before the exec:
  // taking it again succeeds only if that open file still holds it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return unexpected(util::IoError::from_errno(errno));
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return unexpected(util::IoError::from_errno(errno));
  return FileLock(fd);
}

bool FileLock::is_folder(const std::filesystem::path& folder) const { return held() && same_folder(fd_, folder); }

Expected<void, util::IoError> FileLock::keep_across_exec() {
  const int flags = ::fcntl(fd_, F_GETFD);
  if (flags < 0 || ::fcntl(fd_, F_SETFD, flags & ~FD_CLOEXEC) != 0) return unexpected(util::IoError::from_errno(errno));
  return {};
}

}  // namespace kestro::platform
