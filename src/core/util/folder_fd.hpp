#pragma once

// Work inside a folder that must stay inside it: names are opened one at a time relative to an
// open folder and never through a link, so a link planted in the folder (or swapped in while the
// work runs) cannot lead a write or a removal elsewhere.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "core/util/expected.hpp"

namespace kestro::util {

// An owned file descriptor, closed with its owner.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;
  // Closes now and answers close's errno (0 when it succeeded), for the callers that must hear
  // of a write failure the close reports.
  int close_now() noexcept;

 private:
  int fd_ = -1;
};

// What a file or folder is on its file system, whatever its name: it stays with it through renames.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The identity of what `st` describes, and of the open file or folder `fd` (none when it cannot
// be looked at, errno telling why).
FileId file_id(const struct stat& st) noexcept;
std::optional<FileId> file_id_of(int fd) noexcept;

// A path that reaches the open folder `fd` itself ("/proc/self/fd/<fd>"), whatever has become of
// the names that led to it: for calls that take only paths. Valid while `fd` stays open. Never
// shown: a text names it through shown_path.
std::filesystem::path fd_path(int fd);

// `path` as a message or the log names it. A path made by fd_path names its folder only by a
// number the player never saw: it becomes the place the system now knows that open folder by,
// followed by the rest of the path. Any other path, and one whose folder is no longer open, is
// answered as it is.
std::filesystem::path shown_path(const std::filesystem::path& path);

// Opens the folder `relative` below the open folder `base` for listing: `relative` is a path of
// names separated by "/" (empty for `base` itself), none of them "." or "..", of any length. No link is
// followed on the way. Without `make`, a link or a file on the way fails (ELOOP or ENOTDIR), a
// missing folder with ENOENT. With `make`, a missing folder is made (mode 0755 less the umask)
// and a link standing where a folder belongs is removed (the link itself, never what it leads
// to) and a folder made in its place; a file there still fails. Answers the errno of a failure.
Expected<UniqueFd, int> open_folder_beneath(int base, std::string_view relative, bool make);

// Opens the folder at the absolute path `path` ("." and ".." worked out already, as a resolved
// path is) from the file-system root down, following no link: a link anywhere on the way fails
// with ELOOP, a file with ENOTDIR. With `make`, missing folders on the way and the folder itself
// are made (mode 0755 less the umask), and `made` (when given) tells whether the folder itself
// was; a link in the way still fails. Answers the errno of a failure.
Expected<UniqueFd, int> open_folder_without_links(const std::filesystem::path& path, bool make, bool* made = nullptr);

}  // namespace kestro::util
