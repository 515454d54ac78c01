#pragma once

// What the refreshes learnt of each game, for the next one. A game is kept as it was assembled,
// with what it was assembled from: its index entry, the application language and install root,
// its data folder, and how every file the assembly looked at looked just before it was read. A
// later refresh takes the game as kept only while all of that is the same and each of those files
// still has the same identity, type, size and times; any file written, replaced, created or
// removed since makes the game be read afresh. A refresh of unchanged games then costs one look
// at each file instead of reading and parsing them all again.
//
// While the data folder can be watched (platform/folder_watch.hpp), the files of a game's own
// folders are not looked at again at all as long as the kernel reported no change in those
// folders since they were looked at; any doubt (a folder that could not be watched, a link, a
// file with more than one name, events lost, the data folder replaced or on a file system that
// may change without this kernel seeing it) brings the looks back.
//
// File times are kept in coarse steps (two seconds on some file systems), so a file changed
// again within the step of its last change may keep its look: what was read of a file whose
// times were that recent when it was looked at is not kept.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/catalog/game.hpp"
#include "core/catalog/repository_index.hpp"

namespace kestro::catalog {

// How a file looked: its identity, type, size and times (links followed), or why it could not be
// looked at.
struct FileLook {
  int error = 0;  // errno of the look, 0 when it succeeded
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  // A regular file of one name and no link, or no file at all: every change to it is an event in
  // its folder. Not compared.
  bool watchable = false;

  bool operator==(const FileLook& other) const noexcept;
};
FileLook look_at(const std::filesystem::path& path);

// A folder held open while many files below it are looked at: each look then walks only the part
// of the path below the folder instead of the whole path again, which is most of a look's cost
// when the data folder lies deep. Files elsewhere, or all files when the folder cannot be opened,
// are looked at by their whole path.
class LookBase {
 public:
  LookBase() = default;
  explicit LookBase(const std::filesystem::path& folder);
  LookBase(const LookBase&) = delete;
  LookBase& operator=(const LookBase&) = delete;
  ~LookBase();

  // Lists `folder` once (the install root, where most games of a large catalogue have no folder):
  // a look at a name directly in it that the listing lacks then answers "no such file" without a
  // call, and one it holds is looked at from the folder. A folder that is not there lists no name.
  // The listing is as of this call; a folder made or removed later is seen by the next LookBase.
  // Left unlisted when it cannot be read.
  void list_folder(const std::filesystem::path& folder);

  FileLook look_at(const std::filesystem::path& path) const;
  // The part of `path` below the folder ("" when it is not below it the way look_at takes it).
  std::string_view rest_of(const std::filesystem::path& path) const;

  int fd() const { return fd_; }
  const std::string& folder() const { return prefix_; }
  // The folder's identity as opened; zero when it could not be opened.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

 private:
  int fd_ = -1;
  std::string prefix_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool listed_ = false;
  int listed_fd_ = -1;  // -1 when the listed folder is not there
  std::string listed_prefix_;
  std::unordered_set<std::string> listed_names_;
};

struct LookedAt {
  std::filesystem::path path;
  FileLook look;
};

// What the folder watch had counted for a game's folders just before its files were looked at.
struct WatchMarks {
  std::uint64_t watcher = 0;  // which watch; 0: none
  std::uint64_t losses = 0;
  struct Mark {
    std::string folder;
    int id;
    std::uint64_t changes;
  };
  std::vector<Mark> marks;
};

// Younger than this when looked at, a file's look may not show its next change.
inline constexpr std::chrono::seconds kSettledAge{3};

// What a game was assembled from, besides its files.
struct GameSources {
  const VazizaGame& entry;
  std::string_view language;
  const std::optional<std::filesystem::path>& install_root;
  const std::filesystem::path& data_dir;
  // The other install locations a game without an install path is looked for in; null: none.
  const std::vector<std::filesystem::path>* other_roots = nullptr;
};

class RefreshMemo {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  RefreshMemo();
  RefreshMemo(const RefreshMemo&) = delete;
  RefreshMemo& operator=(const RefreshMemo&) = delete;
  ~RefreshMemo();

  // The clock the files' age is measured with (tests move it on).
  void set_clock(Clock clock);
  std::chrono::system_clock::time_point now() const;

  // Reads what the folder watch saw since the last pass, before a pass of recalls with files below
  // `base`; watches `base` anew when it is another folder than before.
  void catch_up(const LookBase& base);
  // Watches `folders` (below `base`, with every folder between) before their files are looked at.
  WatchMarks watch(const LookBase& base, const std::vector<std::filesystem::path>& folders);

  // The game as kept for `uid`, when it was assembled from the same sources and every file it
  // looked at still looks the same. It is shared, not copied: the caller copies what it keeps.
  // Files below `base`'s folder are looked at from it.
  std::shared_ptr<const Game> recall(const std::string& uid, const GameSources& sources,
                                     const LookBase& base = {}) const;
  // Keeps `game` with its sources and the files looked at, from `looked_from` on (the clock's time
  // before the first look), when every file had settled by then; else forgets the game.
  // `marks`, taken before the first look, spare later looks at the files of the watched folders.
  void remember(const std::string& uid, const GameSources& sources, std::vector<LookedAt> files, Game game,
                std::chrono::system_clock::time_point looked_from, WatchMarks marks = {});
  void forget(const std::string& uid);
  // How many games are kept.
  std::size_t size() const;

 private:
  struct Kept;
  struct Watcher;
  bool unchanged_since(const WatchMarks& marks) const;

  mutable std::mutex mu_;
  std::unique_ptr<Watcher> watcher_;
  std::uint64_t watchers_ = 0;
  Clock clock_;
  std::unordered_map<std::string, std::shared_ptr<const Kept>> kept_;
};

}  // namespace kestro::catalog
