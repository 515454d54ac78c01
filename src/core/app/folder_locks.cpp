#include "core/app/folder_locks.hpp"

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

std::optional<int> take_inherited_fd(const char* variable) {
  std::optional<int> inherited;
  if (const char* text = std::getenv(variable)) {
    const std::string_view v(text);
    int fd = -1;
    if (auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), fd);
        ec == std::errc{} && end == v.data() + v.size()) {
      inherited = fd;
    }
    ::unsetenv(variable);
  }
  return inherited;
}

}  // namespace

Expected<void, std::string> FolderLock::acquire(const FolderLock& held_beside) {
  if (held()) return {};
  const bool config = folder_ == Folder::Config;
  const std::string_view kind = config ? "configuration" : "data";
  const auto folder = config ? settings::config_dir() : settings::data_dir();
  if (!folder) return {};
  const std::filesystem::path file = *folder / kFolderLockFileName;
  if (inherited_fd_) {
    auto adopted = platform::FileLock::adopt(*inherited_fd_, file);
    inherited_fd_.reset();
    if (adopted) {
      lock_ = std::move(*adopted);
      return {};
    }
  }
  // Both folders one: the other lock holds this one already (a second open of the file would meet
  // it as another process's).
  if (held_beside.held() && held_beside.lock_.is_file(file)) return {};
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec)
    return unexpected(
        fmt::format("Failed to lock the {} folder {}: {}", kind, folder->string(), util::os_error_text(ec.value())));
  auto taken = platform::FileLock::acquire(file);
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
  return locks;
}

Expected<void, std::string> FolderLocks::acquire() {
  if (acquired_) return {};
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
