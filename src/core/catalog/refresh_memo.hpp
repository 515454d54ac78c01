#pragma once

// What the refreshes learnt of each game, for the next one. A game is kept as it was assembled,
// with what it was assembled from: its index entry, the application language and install root,
// its data folder, and how every file the assembly looked at looked just before it was read. A
// later refresh takes the game as kept only while all of that is the same and each of those files
// still has the same identity, type, size and times; any file written, replaced, created or
// removed since makes the game be read afresh. A refresh of unchanged games then costs one look
// at each file instead of reading and parsing them all again.
//
// File times are kept in coarse steps (two seconds on some file systems), so a file changed
// again within the step of its last change may keep its look: what was read of a file whose
// times were that recent when it was looked at is not kept.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

  FileLook look_at(const std::filesystem::path& path) const;

 private:
  int fd_ = -1;
  std::string prefix_;
};

struct LookedAt {
  std::filesystem::path path;
  FileLook look;
};

// Younger than this when looked at, a file's look may not show its next change.
inline constexpr std::chrono::seconds kSettledAge{3};

// What a game was assembled from, besides its files.
struct GameSources {
  const VazizaGame& entry;
  std::string_view language;
  const std::optional<std::filesystem::path>& install_root;
  const std::filesystem::path& data_dir;
};

class RefreshMemo {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  RefreshMemo();

  // The clock the files' age is measured with (tests move it on).
  void set_clock(Clock clock);
  std::chrono::system_clock::time_point now() const;

  // The game as kept for `uid`, when it was assembled from the same sources and every file it
  // looked at still looks the same.
  // Files below `base`'s folder are looked at from it.
  std::optional<Game> recall(const std::string& uid, const GameSources& sources, const LookBase& base = {}) const;
  // Keeps `game` with its sources and the files looked at, from `looked_from` on (the clock's time
  // before the first look), when every file had settled by then; else forgets the game.
  void remember(const std::string& uid, const GameSources& sources, std::vector<LookedAt> files, Game game,
                std::chrono::system_clock::time_point looked_from);
  void forget(const std::string& uid);
  // How many games are kept.
  std::size_t size() const;

 private:
  struct Kept;

  mutable std::mutex mu_;
  Clock clock_;
  std::unordered_map<std::string, std::shared_ptr<const Kept>> kept_;
};

}  // namespace kestro::catalog
