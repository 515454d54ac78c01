#pragma once

// One process per folder of stores: the launcher and kestro-invoke each hold an exclusive lock on
// the configuration folder and on the data folder themselves for as long as they run, so two
// processes never load, change and save the same stores behind each other's backs (a game's
// settings saved by one would drop the install path the other stored; two installs into one
// folder would each pass their own process's folder gate). The lock is the folder's, not a file's
// in it: a lock file removed or replaced while the first process runs would let a second one in
// with a lock of its own. A restart hands the held locks on to the program image that replaces
// the process.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/expected.hpp"
#include "platform/file_lock.hpp"

namespace kestro::app {

// Name the descriptors of the held locks across a restart's exec; read once at start and removed.
inline constexpr const char* kInheritedConfigLockVariable = "KESTRO_LAUNCHER_CONFIG_LOCK_FD";
inline constexpr const char* kInheritedDataLockVariable = "KESTRO_LAUNCHER_DATA_LOCK_FD";

// The lock of one folder.
class FolderLock {
 public:
  enum class Folder { Config, Data };
  explicit FolderLock(Folder folder) : folder_(folder) {}

  bool held() const noexcept { return lock_.held(); }

 private:
  friend class FolderLocks;
  // Takes the folder's lock (the folder made when missing), or keeps the one a restart handed on for
  // the same folder (adopted first: see FolderLocks::acquire); `held_beside` is the process's lock
  // of its other folder, which already guards this one when both are one folder. Without the folder
  // there is nothing to guard and it succeeds. Errors: "Another Kestro Launcher process is using
  // the {configuration|data} folder {}" and "Failed to lock the {configuration|data} folder {}: {}".
  Expected<void, std::string> acquire(const FolderLock& held_beside);
  std::optional<std::filesystem::path> folder() const;
  // Takes over the descriptor a restart handed on for this folder, or closes it when it is not
  // this folder's lock (any longer).
  void adopt_inherited();

  Folder folder_;
  std::optional<int> inherited_fd_;
  platform::FileLock lock_;
};

// The process's locks: the configuration folder's, then the data folder's.
class FolderLocks {
 public:
  FolderLocks() = default;

  // The locks a restart handed on through the environment, if any; removes the variables so that
  // nothing started later sees them, and makes the descriptors close-on-exec again at once, so
  // that no program started meanwhile inherits a lock. Call while the process has one thread (at
  // the top of main).
  static FolderLocks inherited_from_environment();

  // Takes both locks, the configuration folder's first; answers the first refusal. A descriptor
  // handed on that is not its folder's lock (any longer: the folder replaced meanwhile) is closed
  // first, whatever the answer.
  Expected<void, std::string> acquire();

  // Whether acquire() succeeded: the process may use its folders.
  bool held() const noexcept { return acquired_; }
  const FolderLock& config() const noexcept { return config_; }
  const FolderLock& data() const noexcept { return data_; }

  // Keeps the held locks through the exec that restarts the launcher: the new image finds them
  // with inherited_from_environment().
  void hand_on_to_exec();

 private:
  FolderLock config_{FolderLock::Folder::Config};
  FolderLock data_{FolderLock::Folder::Data};
  bool acquired_ = false;
};

}  // namespace kestro::app
