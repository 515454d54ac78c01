/*
 * Holds a lock file in the configuration folder so that two launcher processes do not use it at
 * once, and carries that lock across an exec. The old process image puts the lock's descriptor
 * number in an environment variable; the new one reads it first, and acquire() then adopts that
 * descriptor or takes a fresh lock.
 */
#include "core/app/config_lock.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/settings/app_dirs.hpp"

namespace kestro::app {

ConfigFolderLock ConfigFolderLock::inherited_from_environment() {
  ConfigFolderLock lock;
  if (const char* text = std::getenv(kInheritedConfigLockVariable)) {
    const std::string_view v(text);
    int fd = -1;
    // The whole text must be a number: 7 is taken, while 7x or an empty text leaves inherited_fd_
    // unset.
    if (auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), fd);
        ec == std::errc{} && end == v.data() + v.size()) {
      lock.inherited_fd_ = fd;
    }
    ::unsetenv(kInheritedConfigLockVariable);
  }
  return lock;
}

Expected<void, std::string> ConfigFolderLock::acquire() {
  if (held()) return {};
  const auto folder = settings::config_dir();
  // With no known folder there is nothing to lock, so this succeeds while held() stays false.
  if (!folder) return {};
  const std::filesystem::path file = *folder / kConfigLockFileName;
  if (inherited_fd_) {
    auto adopted = platform::FileLock::adopt(*inherited_fd_, file);
    // Cleared whatever the outcome, so the descriptor is tried once; a failed adoption falls
    // through to a fresh lock.
    inherited_fd_.reset();
    if (adopted) {
      lock_ = std::move(*adopted);
      return {};
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec)
    return unexpected(fmt::format("Failed to lock the configuration folder {}: {}", folder->string(),
                                  util::os_error_text(ec.value())));
  auto taken = platform::FileLock::acquire(file);
  if (!taken) {
    if (taken.error().os_code() == EWOULDBLOCK) {
      return unexpected(
          fmt::format("Another Kestro Launcher process is using the configuration folder {}", folder->string()));
    }
    return unexpected(
        fmt::format("Failed to lock the configuration folder {}: {}", folder->string(), taken.error().text()));
  }
  lock_ = std::move(*taken);
  return {};
}

void ConfigFolderLock::hand_on_to_exec() {
  // The variable is set only once the descriptor will survive the exec, as its number means
  // nothing otherwise.
  if (!held() || !lock_.keep_across_exec()) return;
  ::setenv(kInheritedConfigLockVariable, std::to_string(lock_.descriptor()).c_str(), 1);
}

}  // namespace kestro::app
