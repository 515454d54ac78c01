#pragma once

// An exclusive lock on a folder that a process holds for as long as it keeps the folder open
// (flock on the folder itself: the kernel drops it with the process, so a crash leaves nothing
// stale). The lock belongs to the folder, not to a name in it: removing, renaming or replacing
// any file inside takes nothing away from the holder, where a lock on a file in the folder goes
// with that file. The descriptor is close-on-exec unless the holder hands it on to the program it
// executes next.

#include <filesystem>

#include "core/util/expected.hpp"
#include "core/util/io_error.hpp"

namespace kestro::platform {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Opens the folder `folder` (which must be there; a link to a folder leads to it) and takes its
  // lock without waiting. The error's code is EWOULDBLOCK when another open of the folder holds it.
  static Expected<FileLock, util::IoError> acquire(const std::filesystem::path& folder);

  // Takes over descriptor `fd` handed on by the program this one replaced, when it is open on the
  // folder `folder` itself and holds its lock (close-on-exec again from here); any other
  // descriptor is left alone and answers an error.
  static Expected<FileLock, util::IoError> adopt(int fd, const std::filesystem::path& folder);

  bool held() const noexcept { return fd_ >= 0; }
  int descriptor() const noexcept { return fd_; }
  // Whether the lock held is the one of the folder at `folder` (the same folder, whatever its name).
  bool is_folder(const std::filesystem::path& folder) const;

  // Lets the descriptor, and with it the lock, survive the next exec of this process.
  Expected<void, util::IoError> keep_across_exec();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kestro::platform
