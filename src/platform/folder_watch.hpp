#pragma once

// Changes in folders as the kernel reports them (inotify), counted per folder, so that a caller
// can tell that nothing below a folder changed since some moment without looking at its files.
//
// A folder's count grows with every entry created, written, given new attributes, moved or
// removed in it, with its own removal or move, and with its entry being moved, replaced or
// removed in the watched folder it was named in. Once the folder is no longer watched it has no
// count. The kernel's queue is bounded: events lost to it are counted as losses, after which no
// count can be trusted. Not thread-safe: its owner serialises the calls.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace kestro::platform {

class FolderWatch {
 public:
  // Without inotify (or with its instances used up) every watch fails.
  FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch();

  // Whether every change on the file system of the open folder `fd` passes through this kernel (a
  // local disk or memory file system), so that its events tell all changes. A network or user-space
  // file system may be changed elsewhere without an event here.
  static bool sees_every_change(int fd);

  // Watches the folder `path` (a link is not followed); answers its id, or none when it cannot be
  // watched (no folder there, the watch limit reached, no inotify).
  std::optional<int> watch(const std::string& path);
  // Watches the folder named `name` (one plain name) in the watched folder `parent`.
  std::optional<int> watch_in(int parent, const std::string& name);

  // Reads the events waiting.
  void catch_up();
  // The changes seen in folder `id` as of the last catch_up; none once it is no longer watched.
  std::optional<std::uint64_t> changes(int id) const;
  // How often events were lost.
  std::uint64_t losses() const { return losses_; }

 private:
  struct Folder {
    std::string path;
    std::uint64_t changes = 0;
  };
  void bump(int id);
  void drop(int id);

  int fd_ = -1;
  std::uint64_t losses_ = 0;
  std::unordered_map<int, Folder> folders_;
  // (parent id, name) → the id of the folder watched under that name.
  std::map<std::pair<int, std::string>, int, std::less<>> children_;
};

}  // namespace kestro::platform
