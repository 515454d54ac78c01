/*
 * Keeps one non-blocking inotify queue and turns its events into a change count per watched
 * folder. watch and watch_in register folders under the kernel's watch ids; catch_up drains the
 * queue, raises counts and forgets folders that went away; changes and losses then report the
 * result. Counts move only in catch_up, so a caller compares values read after two such calls, and
 * compares losses as well.
 */
#include "platform/folder_watch.hpp"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kestro::platform {

namespace {

// IN_DONT_FOLLOW and IN_ONLYDIR are not events but conditions on the path: a link or a plain file
// makes inotify_add_watch fail.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

bool FolderWatch::sees_every_change(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  constexpr std::uint64_t kZfs = 0x2FC12FC1;
  // A list of what is accepted: an unknown file system answers false, as a failed fstatfs does.
  switch (static_cast<std::uint64_t>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case REISERFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case kZfs:
      return true;
    default:
      return false;
  }
}

FolderWatch::FolderWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<int> FolderWatch::watch(const std::string& path) {
  if (fd_ < 0) return std::nullopt;
  const int id = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
  if (id < 0) return std::nullopt;
  // The same folder watched again keeps its id and its count.
  folders_.try_emplace(id, Folder{path, 0});
  return id;
}

std::optional<int> FolderWatch::watch_in(int parent, const std::string& name) {
  const auto it = folders_.find(parent);
  if (it == folders_.end() || !plain_name(name)) return std::nullopt;
  auto id = watch(it->second.path + "/" + name);
  if (id) children_.insert_or_assign({parent, name}, *id);
  return id;
}

void FolderWatch::bump(int id) {
  if (const auto it = folders_.find(id); it != folders_.end()) ++it->second.changes;
}

// Removes the names watched inside this folder and the name it was watched under itself, so no
// later event is led to a dead id.
void FolderWatch::drop(int id) {
  folders_.erase(id);
  std::erase_if(children_, [id](const auto& child) { return child.first.first == id || child.second == id; });
}

void FolderWatch::catch_up() {
  if (fd_ < 0) return;
  alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
      // A queue that cannot be read may hold anything.
      ++losses_;
      return;
    }
    for (ssize_t at = 0; at < got;) {
      inotify_event event{};
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const char* name = buffer.data() + at + sizeof event;
      // event.len counts the name with its padding zeros, so this lands on the next event.
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        ++losses_;
        continue;
      }
      // One event can raise two counts: new attributes on sub in folder 1, where sub is watched as
      // 2, bump 1 and then 2.
      bump(event.wd);
      if (event.len > 0) {
        const auto child = children_.find(std::pair<int, std::string>(event.wd, std::string(name)));
        if (child != children_.end()) bump(child->second);
      }
      // A folder moved away is no longer where it was named: it is given up as a removed one is.
      if (event.mask & IN_MOVE_SELF) ::inotify_rm_watch(fd_, event.wd);
      // The IN_IGNORED that a removed watch still sends finds nothing left to bump or drop.
      if (event.mask & (IN_IGNORED | IN_MOVE_SELF | IN_DELETE_SELF)) drop(event.wd);
    }
  }
}

std::optional<std::uint64_t> FolderWatch::changes(int id) const {
  const auto it = folders_.find(id);
  if (it == folders_.end()) return std::nullopt;
  return it->second.changes;
}

}  // namespace kestro::platform
