/*
 * Measures folders and volumes for the UI and opens a folder on the desktop, with failures
 * returned as display text. Sizing and opening first load the settings, falling back to defaults,
 * and check the path against the install roots; the disk space query does neither. The size walk
 * keeps its position in an explicit stack and looks entries up relative to the open folder, so it
 * needs full paths only for failure texts.
 */
#include "core/folders/folder_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/dispatch/runtime_command.hpp"
#include "core/log/log.hpp"
#include "core/settings/install_guard.hpp"
#include "core/settings/settings_store.hpp"
#include "core/util/folder_walk.hpp"
#include "core/util/io_error.hpp"
#include "platform/process_spawn.hpp"

namespace kestro::folders {

namespace {

// Device and inode together identify a folder; an inode number alone repeats across mounted
// volumes.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};
struct FileIdHash {
  // The multiplication keeps pairs with swapped numbers apart: a plain XOR would give inode 5 on
  // device 4 and inode 4 on device 5 the same value, 1.
  std::size_t operator()(const FileId& id) const noexcept {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.ino) * 0x9E3779B97F4A7C15ull ^
                                      static_cast<std::uint64_t>(id.dev));
  }
};

// ENOTDIR counts as missing too: it is what a lookup below a plain file gives, as in "a.txt/data".
bool is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

settings::Settings settings_or_default(const Expected<settings::Settings, persist::PersistError>& loaded,
                                       std::string_view what) {
  if (loaded) return *loaded;
  KLOG_WARN(kUtilsLogTarget, "Failed to load settings for {}: {}", what, loaded.error().display());
  return settings::settings_default();
}

}  // namespace

Expected<FolderSize, std::string> calculate_folder_size(const std::filesystem::path& folder) {
  FolderSize totals;
  std::unordered_set<FileId, FileIdHash> entered;
  util::FolderStack stack;
  auto unreadable = [&folder, &stack](std::string_view name, const util::IoError& error) {
    return unexpected(fmt::format("Failed to read directory {}: {}", stack.shown(folder, name).native(), error.text()));
  };
  auto unreadable_errno = [&unreadable](std::string_view name, int error) {
    return unreadable(name, util::IoError::from_errno(error));
  };
  // Entered unless it is a folder met before (a folder mounted inside itself).
  auto enter = [&](util::UniqueFd dir, const std::string& name) -> Expected<void, std::string> {
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return unreadable_errno(name, errno);
    // The identity is recorded before the push; for a folder already met the descriptor is closed
    // on return and the walk goes on without it.
    if (!entered.insert(FileId{st.st_dev, st.st_ino}).second) return {};
    if (auto pushed = stack.push(std::move(dir), name); !pushed) return unreadable(name, pushed.error());
    return {};
  };
  // The folder's own path may pass through links: the caller named it.
  util::UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return unreadable_errno({}, errno);
  if (auto started = enter(std::move(top), {}); !started) return unexpected(std::move(started.error()));
  while (!stack.empty()) {
    const std::string* next = stack.next();
    if (!next) {
      if (auto up = stack.pop(); !up) return unreadable({}, up.error());
      continue;
    }
    // Copied, as the entry pointed to belongs to the stack, which enter() may change below.
    const std::string name = *next;
    struct stat st {};
    if (::fstatat(stack.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ++totals.file_count;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // Counted before it is entered, so a folder met a second time still adds one here although
      // its contents do not count again.
      ++totals.dir_count;
      util::UniqueFd dir(::openat(stack.fd(), name.c_str(), util::kWalkFolderFlags));
      if (!dir) return unreadable_errno(name, errno);
      if (auto walked = enter(std::move(dir), name); !walked) return unexpected(std::move(walked.error()));
      continue;
    }
    // A link counts as what it leads to (a broken one as a file of length 0) and is never
    // entered: a folder inside the tree is counted where it stands, one outside is not the
    // game's.
    if (S_ISLNK(st.st_mode) && ::fstatat(stack.fd(), name.c_str(), &st, 0) != 0) {
      ++totals.file_count;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      ++totals.dir_count;
    } else {
      ++totals.file_count;
      // For a link, st now describes the target, as the second lookup overwrote it. The sum is of
      // file lengths, not of blocks used, and a file with two hard links in the tree adds its
      // length twice.
      totals.size += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return totals;
}

Expected<FolderSize, std::string> folder_size_in_roots(const std::filesystem::path& path,
                                                       const settings::Settings& settings) {
  // The guard runs before the lookup, so a path outside the roots gets the guard's text whether or
  // not it exists.
  if (auto allowed = validate_install_path(path, settings); !allowed) return unexpected(allowed.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Kept before any other call can change errno.
    const int error = errno;
    if (is_missing(error)) return FolderSize{};
    return unexpected(util::os_error_text(error));
  }
  if (S_ISDIR(st.st_mode)) return calculate_folder_size(path);
  return FolderSize{static_cast<std::uint64_t>(st.st_size), 1, 0};
}

Task<Expected<FolderSize, std::string>> folder_size_for_path(Runtime& rt, std::string path) {
  KLOG_DEBUG(kUtilsLogTarget, "Calculating folder size for {}", path);
  const settings::Settings settings = settings_or_default(co_await settings::load_settings(rt), "folder size");
  co_return folder_size_in_roots(path, settings);
}

Expected<DiskSpaceInfo, std::string> disk_space_for_path(const std::filesystem::path& path) {
  KLOG_DEBUG(kUtilsLogTarget, "Getting disk space for {}", path.native());
  std::filesystem::path target = path;
  struct stat st {};
  // Climbs until something exists: with only /games present, /games/new/data fails, then
  // /games/new, and /games is measured.
  while (::stat(target.c_str(), &st) != 0) {
    std::filesystem::path parent = target.parent_path();
    // Climbing ends here: the parent of "a" is empty, and the parent of "/" is "/" itself.
    if (parent.empty() || parent == target) {
      // A relative path none of whose ancestors exists lies in the working folder.
      std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
      if (!cwd) return unexpected(util::os_error_text(errno));
      target = cwd.get();
      break;
    }
    target = std::move(parent);
  }
  struct statvfs vfs {};
  if (::statvfs(target.c_str(), &vfs) != 0)
    return unexpected(fmt::format("Failed to get disk space for {}", target.native()));
  // The block counts of statvfs are in units of f_frsize, not f_bsize.
  const std::uint64_t unit = vfs.f_frsize;
  DiskSpaceInfo info;
  info.available = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
  info.total = static_cast<std::uint64_t>(vfs.f_blocks) * unit;
  // Blocks kept for privileged users are in f_bfree but not in f_bavail, so available and used may
  // add up to less than total: of 100 blocks with 10 free and 5 open to the user, used is 90 and
  // available 5.
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bfree) * unit;
  info.used = info.total > free_bytes ? info.total - free_bytes : 0;
  return info;
}

namespace {

Expected<void, std::string> open_folder_in_roots(Runtime& rt, const std::string& path,
                                                 const settings::Settings& settings) {
  if (auto allowed = validate_install_path(path, settings); !allowed) return unexpected(allowed.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unexpected(fmt::format("Path does not exist: {}", path));
  auto started = platform::spawn_detached(rt, "xdg-open", {path});
  if (!started) return unexpected(started.error().text());
  return {};
}

}  // namespace

Task<Expected<void, std::string>> open_folder(Runtime& rt, std::string path) {
  const settings::Settings settings = settings_or_default(co_await settings::load_settings(rt), "open folder");
  co_return open_folder_in_roots(rt, path, settings);
}

namespace {

Expected<DiskSpaceInfo, std::string> get_disk_space(std::string path) { return disk_space_for_path(path); }

}  // namespace

// The first two handlers take a Runtime, supplied through on_app_runtime; the disk space query
// reads no settings and needs none.
void register_utility_commands(dispatch::CommandTable& table) {
  table.add(dispatch::task_command("open_folder", dispatch::on_app_runtime<&open_folder>, dispatch::arg("path")));
  table.add(dispatch::task_command("get_folder_size", dispatch::on_app_runtime<&folder_size_for_path>,
                                   dispatch::arg("path")));
  table.add(dispatch::task_command("get_disk_space", &get_disk_space, dispatch::arg("path")));
}

}  // namespace kestro::folders
