#include "core/app/folder_locks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/settings/app_dirs.hpp"
#include "core/util/io_error.hpp"

namespace kestro::app {

namespace {

// The descriptor `variable` names, when it is open. A restart cleared its close-on-exec flag to
// pass it through the exec; it is set again at once, so that nothing this image starts before the
// lock is adopted (or if it never is) inherits the lock. The standard streams are left as they are:
// a number naming one is adopted when it is the lock itself, and never changed or closed otherwise.
std::optional<int> take_inherited_fd(const char* variable) {
  std::optional<int> inherited;
  if (const char* text = std::getenv(variable)) {
    const std::string_view v(text);
    int fd = -1;
    if (auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), fd);
        ec == std::errc{} && end == v.data() + v.size() && fd >= 0) {
      // A number that names nothing open is forgotten: it may be given to another open later.
      if (const int flags = ::fcntl(fd, F_GETFD); flags >= 0) {
        if (fd > STDERR_FILENO) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        inherited = fd;
      }
    }
    ::unsetenv(variable);
  }
  return inherited;
}

}  // namespace

std::optional<std::filesystem::path> FolderLock::folder() const {
  return folder_ == Folder::Config ? settings::config_dir() : settings::data_dir();
}

void FolderLock::adopt_inherited() {
  const std::optional<int> fd = std::exchange(inherited_fd_, std::nullopt);
  if (!fd) return;
  if (const auto named = folder()) {
    if (auto adopted = platform::FileLock::adopt(*fd, *named)) {
      lock_ = std::move(*adopted);
      return;
    }
  }
  // Not this folder's lock now (the folder replaced meanwhile, or another one named): the
  // descriptor would otherwise stay open, holding the old lock, for the rest of the run.
  if (*fd > STDERR_FILENO) ::close(*fd);
}

Expected<void, std::string> FolderLock::acquire(const FolderLock& held_beside) {
  if (held()) return {};
  const std::string_view kind = folder_ == Folder::Config ? "configuration" : "data";
  const auto folder = this->folder();
  if (!folder) return {};
  // Both folders one: the other lock holds this one already (a second open of the folder would
  // meet it as another process's).
  if (held_beside.lock_.is_folder(*folder)) return {};
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec)
    return unexpected(
        fmt::format("Failed to lock the {} folder {}: {}", kind, folder->string(), util::os_error_text(ec.value())));
  auto taken = platform::FileLock::acquire(*folder);
  if (!taken) {
    if (taken.error().os_code() == EWOULDBLOCK) {
      return unexpected(
          fmt::format("Another Kestro Launcher process is using the {} folder {}", kind, folder->string()));
    }
    return unexpected(fmt::format("Failed to lock the {} folder {}: {}", kind, folder->string(), taken.error().text()));
  }
  lock_ = std::move(*taken);
  return {};
}

FolderLocks FolderLocks::inherited_from_environment() {
  FolderLocks locks;
  locks.config_.inherited_fd_ = take_inherited_fd(kInheritedConfigLockVariable);
  locks.data_.inherited_fd_ = take_inherited_fd(kInheritedDataLockVariable);
  // One descriptor is one lock: a restart names each held lock once.
  if (locks.data_.inherited_fd_ == locks.config_.inherited_fd_) locks.data_.inherited_fd_.reset();
  return locks;
}

Expected<void, std::string> FolderLocks::acquire() {
  if (acquired_) return {};
  // Both descriptors a restart handed on are adopted or closed before any folder is opened for its
  // lock (a closed one's number could be given to it) and whether or not the first lock is taken.
  config_.adopt_inherited();
  data_.adopt_inherited();
  if (auto taken = config_.acquire(data_); !taken) return taken;
  if (auto taken = data_.acquire(config_); !taken) return taken;
  acquired_ = true;
  return {};
}

void FolderLocks::hand_on_to_exec() {
  for (auto [lock, variable] :
       {std::pair{&config_, kInheritedConfigLockVariable}, std::pair{&data_, kInheritedDataLockVariable}}) {
    if (!lock->held() || !lock->lock_.keep_across_exec()) continue;
    ::setenv(variable, std::to_string(lock->lock_.descriptor()).c_str(), 1);
  }
}

}  // namespace kestro::app
