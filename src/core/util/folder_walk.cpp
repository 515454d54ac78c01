#include "core/util/folder_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kestro::util {

namespace {

Expected<void, IoError> failed(int code) {
  if (code == ESTALE) return unexpected(IoError::with_kind(ESTALE, "A folder was moved while it was walked"));
  return unexpected(IoError::from_errno(code));
}

int asked(const WalkHook* before, std::string_view operation, const FolderStack& stack,
          const std::filesystem::path& top, std::string_view name) {
  if (!before || !*before) return 0;
  return (*before)(operation, stack.shown(top, name));
}

// Removes the entry `name` of the deepest level when it is not a folder, or enters it when it
// is one: its entries go first, and the walk removes it once it leaves it. An entry swapped for
// another kind since it was looked at is taken for what it is now: a link is removed as the
// link, never followed.
Expected<void, IoError> remove_or_enter(FolderStack& stack, const std::string& name, bool is_folder,
                                        const std::filesystem::path& top, const WalkHook* before) {
  // An entry that keeps changing its kind under the walk is looked at a few times, not for ever.
  for (int tries = 0; tries < 4; ++tries) {
    if (is_folder) {
      UniqueFd sub(::openat(stack.fd(), name.c_str(), kWalkFolderFlags));
      if (sub) {
        if (int code = asked(before, "list", stack, top, name)) return failed(code);
        return stack.push(std::move(sub), name);
      }
      if (errno == ENOENT) return {};
      if (errno != ELOOP && errno != ENOTDIR) return failed(errno);
    } else if (int code = asked(before, "remove", stack, top, name)) {
      return failed(code);
    }
    if (::unlinkat(stack.fd(), name.c_str(), 0) == 0 || errno == ENOENT) return {};
    // A folder swapped in where something else stood.
    if (errno != EISDIR) return failed(errno);
    is_folder = true;
  }
  return failed(EBUSY);
}

// Removes everything below the open folder `folder` (known as `top`); its entry named `last`,
// when there is one, only after all the others. The folder itself stays.
Expected<void, IoError> remove_contents(UniqueFd folder, const std::filesystem::path& top, const WalkHook* before,
                                        std::string_view last) {
  FolderStack stack;
  if (int code = asked(before, "list", stack, top, {})) return failed(code);
  if (auto entered = stack.push(std::move(folder)); !entered) return entered;
  if (!last.empty()) stack.visit_last(last);
  auto visit = [&](const std::string& name, const struct stat& st) -> Expected<bool, IoError> {
    if (auto removed = remove_or_enter(stack, name, S_ISDIR(st.st_mode), top, before); !removed) {
      return unexpected(std::move(removed.error()));
    }
    return true;
  };
  // A folder left is empty now: it goes from the folder holding it.
  auto left = [&](const std::string& emptied) -> Expected<bool, IoError> {
    if (stack.empty()) return true;
    if (int code = asked(before, "remove", stack, top, emptied)) return unexpected(IoError::from_errno(code));
    if (::unlinkat(stack.fd(), emptied.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if (errno != ENOTDIR) return unexpected(IoError::from_errno(errno));
    // Swapped for a link or a file since it was emptied: that goes as what it is.
    if (auto removed = remove_or_enter(stack, emptied, false, top, before); !removed) {
      return unexpected(std::move(removed.error()));
    }
    return true;
  };
  if (auto walked = walk_stack(stack, visit, left); !walked) return unexpected(std::move(walked.error()));
  return {};
}

}  // namespace

Expected<std::vector<std::string>, int> folder_names(int fd) {
  // A descriptor of its own for the listing: closing it leaves `fd` open.
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return unexpected(errno);
  DIR* listing = ::fdopendir(own);
  if (!listing) {
    const int error = errno;
    ::close(own);
    return unexpected(error);
  }
  std::vector<std::string> names;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      error = errno;
      break;
    }
    const char* n = entry->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    names.emplace_back(n);
  }
  ::closedir(listing);
  if (error != 0) return unexpected(error);
  std::sort(names.begin(), names.end());
  return names;
}

Expected<void, IoError> FolderStack::push(std::vector<UniqueFd> folders, std::string name) {
  if (folders.size() != sides_) return failed(EINVAL);
  Level level;
  level.ids.reserve(sides_);
  for (const UniqueFd& folder : folders) {
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return failed(errno);
    level.ids.push_back({st.st_dev, st.st_ino});
  }
  auto names = folder_names(folders.front().get());
  if (!names) return failed(names.error());
  level.names = std::move(*names);
  level.folders = std::move(folders);
  level.relative_size = relative_.size();
  if (!levels_.empty()) {
    if (!relative_.empty()) relative_ += '/';
    relative_ += name;
  }
  level.name = std::move(name);
  levels_.push_back(std::move(level));
  // Only the deepest levels stay open: the one that just left their number is closed.
  if (levels_.size() > kLevelsKeptOpen) levels_[levels_.size() - kLevelsKeptOpen - 1].folders.clear();
  return {};
}

Expected<void, IoError> FolderStack::push(UniqueFd folder, std::string name) {
  std::vector<UniqueFd> folders;
  folders.push_back(std::move(folder));
  return push(std::move(folders), std::move(name));
}

Expected<void, IoError> FolderStack::enter(const std::string& name) {
  std::vector<UniqueFd> folders;
  folders.reserve(sides_);
  for (std::size_t side = 0; side < sides_; ++side) {
    UniqueFd folder(::openat(fd(side), name.c_str(), kWalkFolderFlags));
    if (!folder) return failed(errno);
    folders.push_back(std::move(folder));
  }
  return push(std::move(folders), name);
}

Expected<void, IoError> FolderStack::pop() {
  if (levels_.empty()) return failed(EINVAL);
  Level& gone = levels_.back();
  if (levels_.size() > 1) {
    Level& above = levels_[levels_.size() - 2];
    if (above.folders.empty()) {
      std::vector<UniqueFd> reopened;
      reopened.reserve(sides_);
      for (std::size_t side = 0; side < sides_; ++side) {
        UniqueFd folder(::openat(gone.folders[side].get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder) return failed(errno);
        struct stat st {};
        if (::fstat(folder.get(), &st) != 0) return failed(errno);
        if (st.st_dev != above.ids[side].dev || st.st_ino != above.ids[side].ino) return failed(ESTALE);
        reopened.push_back(std::move(folder));
      }
      above.folders = std::move(reopened);
    }
  }
  relative_.resize(gone.relative_size);
  levels_.pop_back();
  return {};
}

const std::string* FolderStack::next() {
  Level& level = levels_.back();
  if (level.next >= level.names.size()) return nullptr;
  return &level.names[level.next++];
}

void FolderStack::visit_last(std::string_view name) {
  Level& level = levels_.back();
  const auto begin = level.names.begin() + static_cast<std::ptrdiff_t>(level.next);
  const auto found = std::find(begin, level.names.end(), name);
  if (found != level.names.end()) std::rotate(found, found + 1, level.names.end());
}

std::filesystem::path FolderStack::shown(const std::filesystem::path& top, std::string_view name) const {
  std::filesystem::path path = top;
  if (!relative_.empty()) path /= relative_;
  if (!name.empty()) path /= name;
  return path;
}

Expected<void, IoError> remove_tree(const std::filesystem::path& path, const WalkHook* before, std::string_view last) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failed(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (before && *before) {
      if (int code = (*before)("remove", path)) return failed(code);
    }
    if (::unlink(path.c_str()) != 0) return failed(errno);
    return {};
  }
  UniqueFd top(::open(path.c_str(), kWalkFolderFlags));
  if (!top) return failed(errno);
  if (auto emptied = remove_contents(std::move(top), path, before, last); !emptied) return emptied;
  if (before && *before) {
    if (int code = (*before)("remove", path)) return failed(code);
  }
  if (::rmdir(path.c_str()) != 0) return failed(errno);
  return {};
}

namespace {

bool is_folder(int parent, const std::string& name, FileId expected) {
  struct stat st {};
  return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         file_id(st) == expected;
}

}  // namespace

Expected<void, IoError> remove_folder_at(int parent, const std::string& name, FileId expected,
                                         const std::filesystem::path& shown, const WalkHook* before,
                                         std::string_view last) {
  UniqueFd top(::openat(parent, name.c_str(), kWalkFolderFlags));
  if (!top) return failed(errno == ELOOP || errno == ENOTDIR ? ESTALE : errno);
  struct stat st {};
  if (::fstat(top.get(), &st) != 0) return failed(errno);
  if (file_id(st) != expected) return failed(ESTALE);
  if (auto emptied = remove_contents(std::move(top), shown, before, last); !emptied) return emptied;
  if (before && *before) {
    if (int code = (*before)("remove", shown)) return failed(code);
  }
  if (!is_folder(parent, name, expected)) return failed(ESTALE);
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return failed(errno);
  return {};
}

}  // namespace kestro::util
