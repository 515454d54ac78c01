#include "core/util/folder_fd.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

namespace kestro::util {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// One name below `dir`, never through a link; with `make` as open_folder_beneath says.
Expected<UniqueFd, int> open_child_folder(int dir, const std::string& name, bool make) {
  // A name that changes between the looks below (made, or swapped for a link, by someone else)
  // is looked at again a few times, not for ever. Several writers placing files into one folder
  // meet here: while one removes the link and makes the folder, another sees the link go and the
  // folder come between its own steps, and opens that folder.
  for (int tries = 0; tries < 4; ++tries) {
    const int fd = ::openat(dir, name.c_str(), kFolderFlags | O_NOFOLLOW);
    if (fd >= 0) return UniqueFd(fd);
    const int error = errno;
    if (!make) return unexpected(error);
    if (error == ENOENT) {
      if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return unexpected(errno);
      continue;
    }
    if (error != ELOOP && error != ENOTDIR) return unexpected(error);
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return unexpected(errno);
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISLNK(st.st_mode)) return unexpected(ENOTDIR);
    // EISDIR: the link was replaced by a folder meanwhile, which is opened on the next look.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) return unexpected(errno);
  }
  return unexpected(ELOOP);
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close_now() noexcept {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1)) == 0 || errno == EINTR ? 0 : errno;
}

FileId file_id(const struct stat& st) noexcept { return FileId{st.st_dev, st.st_ino}; }

std::optional<FileId> file_id_of(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return file_id(st);
}

namespace {
constexpr std::string_view kOpenFolders = "/proc/self/fd/";
}  // namespace

std::filesystem::path fd_path(int fd) { return std::string(kOpenFolders) + std::to_string(fd); }

std::filesystem::path shown_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!text.starts_with(kOpenFolders)) return path;
  const std::size_t end = std::min(text.find('/', kOpenFolders.size()), text.size());
  const std::string_view number = std::string_view(text).substr(kOpenFolders.size(), end - kOpenFolders.size());
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return path;
  std::string place(PATH_MAX, '\0');
  const ssize_t n = ::readlink(text.substr(0, end).c_str(), place.data(), place.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= place.size() || place[0] != '/') return path;
  place.resize(static_cast<std::size_t>(n));
  return place + text.substr(end);
}

Expected<UniqueFd, int> open_folder_beneath(int base, std::string_view relative, bool make) {
  if (relative.empty()) {
    const int fd = ::openat(base, ".", kFolderFlags);
    if (fd < 0) return unexpected(errno);
    return UniqueFd(fd);
  }
  // Usually the whole path is there: one call opens it, refusing any link on the way.
  open_how how{};
  how.flags = kFolderFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string whole(relative);
  const long fd = ::syscall(SYS_openat2, base, whole.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  const int error = errno;
  // A path longer than one call takes (a tree of any depth) is opened name by name too.
  if (!make && error != ENOSYS && error != EAGAIN && error != ENAMETOOLONG) return unexpected(error);
  UniqueFd current;
  int at = base;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string name(relative.substr(start, end - start));
    start = end + 1;
    if (name.empty()) continue;
    if (name == "." || name == "..") return unexpected(EINVAL);
    auto child = open_child_folder(at, name, make);
    if (!child) return unexpected(child.error());
    current = std::move(*child);
    at = current.get();
  }
  if (!current) return open_folder_beneath(base, {}, false);
  return current;
}

Expected<UniqueFd, int> open_folder_without_links(const std::filesystem::path& path, bool make, bool* made) {
  if (made) *made = false;
  if (!path.is_absolute()) return unexpected(EINVAL);
  // Usually the folder is there: one call opens it, refusing any link on the way.
  open_how how{};
  how.flags = kFolderFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long whole = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (whole >= 0) return UniqueFd(static_cast<int>(whole));
  const int error = errno;
  if (error != ENOENT && error != ENOSYS && error != EAGAIN) return unexpected(error);
  if (error == ENOENT && !make) return unexpected(error);
  // Name by name from the root, each opened without following a link and made when missing.
  UniqueFd current(::open("/", kFolderFlags));
  if (!current) return unexpected(errno);
  bool made_last = false;
  for (const auto& part : path.relative_path()) {
    const std::string name = part.native();
    if (name.empty()) continue;
    if (name == "." || name == "..") return unexpected(EINVAL);
    made_last = false;
    int fd = ::openat(current.get(), name.c_str(), kFolderFlags | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && make) {
      if (::mkdirat(current.get(), name.c_str(), 0755) == 0) {
        made_last = true;
      } else if (errno != EEXIST) {
        return unexpected(errno);
      }
      fd = ::openat(current.get(), name.c_str(), kFolderFlags | O_NOFOLLOW);
    }
    if (fd < 0) return unexpected(errno);
    current.reset(fd);
  }
  if (made) *made = made_last;
  return current;
}

}  // namespace kestro::util
