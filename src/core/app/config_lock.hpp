#pragma once

// One process per configuration folder: the launcher and kestro-invoke each hold an exclusive
// lock on "kestro-launcher.lock" in the configuration folder for as long as they run, so two
// processes never load, change and save the same stores behind each other's backs. A restart
// hands the held lock on to the program image that replaces the process.

#include <optional>
#include <string>
#include <string_view>

#include "core/util/expected.hpp"
#include "platform/file_lock.hpp"

namespace kestro::app {

inline constexpr std::string_view kConfigLockFileName = "kestro-launcher.lock";
// Names the descriptor of the held lock across a restart's exec; read once at start and removed.
inline constexpr const char* kInheritedConfigLockVariable = "KESTRO_LAUNCHER_CONFIG_LOCK_FD";

class ConfigFolderLock {
 public:
  ConfigFolderLock() = default;

  // The lock a restart handed on through the environment, if any; removes the variable so that
  // nothing started later sees it. Call while the process has one thread (at the top of main).
  static ConfigFolderLock inherited_from_environment();

  // Takes the lock in the configuration folder (made when missing), or keeps the one a restart
  // handed on for the same folder. Without a configuration folder there is nothing to guard and
  // it succeeds. Errors: "Another Kestro Launcher process is using the configuration folder {}"
  // and "Failed to lock the configuration folder {}: {}".
  Expected<void, std::string> acquire();

  bool held() const noexcept { return lock_.held(); }

  // Keeps the lock held through the exec that restarts the launcher: the new image finds it
  // with inherited_from_environment().
  void hand_on_to_exec();

 private:
  std::optional<int> inherited_fd_;
  platform::FileLock lock_;
};

}  // namespace kestro::app
