#include "core/folders/folder_utils.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/dispatch/runtime_command.hpp"
#include "core/log/log.hpp"
#include "core/settings/install_guard.hpp"
#include "core/settings/settings_store.hpp"
#include "core/util/io_error.hpp"
#include "platform/process_spawn.hpp"

namespace kestro::folders {

namespace {

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};
struct FileIdHash {
  std::size_t operator()(const FileId& id) const noexcept {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.ino) * 0x9E3779B97F4A7C15ull ^
                                      static_cast<std::uint64_t>(id.dev));
  }
};

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

std::unique_ptr<char, decltype(&std::free)> real_path(const std::string& path) {
  return {::realpath(path.c_str(), nullptr), &std::free};
}

bool is_under(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

bool is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

settings::Settings settings_or_default(const Expected<settings::Settings, persist::PersistError>& loaded,
                                       std::string_view what) {
  if (loaded) return *loaded;
  KLOG_WARN(kUtilsLogTarget, "Failed to load settings for {}: {}", what, loaded.error().display());
  return settings::settings_default();
}

}  // namespace

Expected<FolderSize, std::string> calculate_folder_size(const std::filesystem::path& folder) {
  struct Pending {
    std::string path;
    bool via_link;
  };
  FolderSize totals;
  std::unordered_set<FileId, FileIdHash> entered;
  std::vector<Pending> pending{{folder.native(), true}};
  std::string tree_root;  // resolved on the first link to a folder
  std::string child;
  while (!pending.empty()) {
    const Pending dir = std::move(pending.back());
    pending.pop_back();
    // A folder met as a plain entry is opened without following a link swapped in meanwhile.
    const int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dir.via_link ? 0 : O_NOFOLLOW));
    if (fd < 0) return unexpected(fmt::format("Failed to read directory {}: {}", dir.path, util::os_error_text(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !entered.insert(FileId{st.st_dev, st.st_ino}).second) {
      ::close(fd);
      continue;
    }
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(fd));
    if (!listing) {
      const int error = errno;
      ::close(fd);
      return unexpected(fmt::format("Failed to read directory {}: {}", dir.path, util::os_error_text(error)));
    }
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (!entry) {
        if (errno != 0) return unexpected(util::os_error_text(errno));
        break;
      }
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      const unsigned char type = entry->d_type;
      if (type == DT_REG) {
        ++totals.file_count;
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) totals.size += static_cast<std::uint64_t>(st.st_size);
        continue;
      }
      child.assign(dir.path);
      if (child.empty() || child.back() != '/') child += '/';
      child += name;
      if (type == DT_DIR) {
        ++totals.dir_count;
        pending.push_back({child, false});
        continue;
      }
      // Links, and entries whose kind the listing does not tell: look at what they point to.
      if (::fstatat(fd, name, &st, 0) != 0) {
        ++totals.file_count;
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        ++totals.file_count;
        totals.size += static_cast<std::uint64_t>(st.st_size);
        continue;
      }
      ++totals.dir_count;
      struct stat own {};
      const bool is_link =
          type == DT_LNK || (::fstatat(fd, name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode));
      if (!is_link) {
        pending.push_back({child, false});
        continue;
      }
      // A link is walked only when it stays in the tree; its folder is still one folder met.
      if (tree_root.empty()) {
        auto root = real_path(folder.native());
        if (!root)
          return unexpected(
              fmt::format("Failed to read directory {}: {}", folder.native(), util::os_error_text(errno)));
        tree_root = root.get();
      }
      auto target = real_path(child);
      if (target && is_under(target.get(), tree_root)) pending.push_back({child, true});
    }
  }
  return totals;
}

Expected<FolderSize, std::string> folder_size_in_roots(const std::filesystem::path& path,
                                                       const settings::Settings& settings) {
  if (auto allowed = validate_install_path(path, settings); !allowed) return unexpected(allowed.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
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
  while (::stat(target.c_str(), &st) != 0) {
    std::filesystem::path parent = target.parent_path();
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
  const std::uint64_t unit = vfs.f_frsize;
  DiskSpaceInfo info;
  info.available = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
  info.total = static_cast<std::uint64_t>(vfs.f_blocks) * unit;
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

void register_utility_commands(dispatch::CommandTable& table) {
  table.add(dispatch::task_command("open_folder", dispatch::on_app_runtime<&open_folder>, dispatch::arg("path")));
  table.add(dispatch::task_command("get_folder_size", dispatch::on_app_runtime<&folder_size_for_path>,
                                   dispatch::arg("path")));
  table.add(dispatch::task_command("get_disk_space", &get_disk_space, dispatch::arg("path")));
}

}  // namespace kestro::folders
