#include "core/catalog/folder_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/util/folder_fd.hpp"

namespace kestro::catalog {

namespace {

namespace fs = std::filesystem;

using Step = Expected<void, util::IoError>;

Step failed(int code) { return unexpected(util::IoError::from_errno(code)); }

// The injected answer for one operation, 0 to let it run.
int injected(const TreeFaults* faults, std::string_view operation, const fs::path& path) {
  if (!faults || !faults->before) return 0;
  return faults->before(operation, path);
}

using util::UniqueFd;

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using Listing = std::unique_ptr<DIR, DirCloser>;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The entries of the open folder `dir`, listed through a descriptor of its own so that `dir`
// stays usable for the work on each entry.
Expected<Listing, int> open_listing(int dir) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(errno);
  Listing listing(::fdopendir(fd));
  if (!listing) {
    const int error = errno;
    ::close(fd);
    return unexpected(error);
  }
  return listing;
}

bool is_dot(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

// Calls `visit(name, st)` for every entry of the open folder `dir` but "." and "..", with the
// entry's own metadata (a link is not followed). `shown` names the folder for the injected
// faults. Stops at the first failure of the listing or of `visit`.
template <class Visit>
Step for_each_entry(int dir, const fs::path& shown, const TreeFaults* faults, Visit visit) {
  if (int code = injected(faults, "list", shown)) return failed(code);
  auto listing = open_listing(dir);
  if (!listing) return failed(listing.error());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing->get());
    if (!entry) {
      if (errno != 0) return failed(errno);
      return {};
    }
    if (is_dot(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since it was listed: nothing to copy or remove.
      if (errno == ENOENT) continue;
      return failed(errno);
    }
    if (auto visited = visit(entry->d_name, st); !visited) return visited;
  }
}

// Opens a folder for the walk; its path's own links are followed (the caller resolved it).
Expected<UniqueFd, int> open_top(const fs::path& path) {
  const int fd = ::open(path.c_str(), kFolderFlags);
  if (fd < 0) return unexpected(errno);
  return UniqueFd(fd);
}

// Copies one regular file's bytes, permission bits and times, from `name` below `from_dir` to a
// new file `name` below `to_dir`, neither opened through a link.
Step copy_file(int from_dir, int to_dir, const char* name) {
  UniqueFd in(::openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return failed(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return failed(EINVAL);
  UniqueFd out(::openat(to_dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return failed(errno);
  bool kernel_copy = true;
  for (;;) {
    ssize_t n = -1;
    if (kernel_copy) {
      n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel_copy = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(errno);
      if (n == 0) break;
      continue;
    }
    char buf[1 << 16];
    n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failed(errno);
      done += w;
    }
  }
  // The game's own programs must stay runnable; set-id bits are not carried over.
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return failed(errno);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.get(), times);
  if (int code = out.close_now()) return failed(code);
  return {};
}

// The folder `name` below `parent`, made when missing, never reached through a link.
Expected<UniqueFd, int> make_child_folder(int parent, const char* name) {
  if (::mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return unexpected(errno);
  const int fd = ::openat(parent, name, kFolderFlags);
  if (fd < 0) return unexpected(errno);
  return UniqueFd(fd);
}

Step copy_folder(int from, int to, const fs::path& shown_from, const fs::path& shown_to, const TreeFaults* faults) {
  return for_each_entry(from, shown_from, faults, [&](const char* name, const struct stat& st) -> Step {
    const fs::path child_to = shown_to / name;
    if (S_ISDIR(st.st_mode)) {
      if (int code = injected(faults, "mkdir", child_to)) return failed(code);
      UniqueFd source(::openat(from, name, kFolderFlags));
      if (!source) return failed(errno);
      auto target = make_child_folder(to, name);
      if (!target) return failed(target.error());
      return copy_folder(source.get(), target->get(), shown_from / name, child_to, faults);
    }
    if (S_ISLNK(st.st_mode)) {
      if (int code = injected(faults, "link", child_to)) return failed(code);
      std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
      const ssize_t n = ::readlinkat(from, name, link.data(), link.size());
      if (n < 0) return failed(errno);
      link.resize(static_cast<std::size_t>(n));
      if (::symlinkat(link.c_str(), to, name) != 0) return failed(errno);
      return {};
    }
    if (S_ISREG(st.st_mode)) {
      if (int code = injected(faults, "copy", child_to)) return failed(code);
      return copy_file(from, to, name);
    }
    return unexpected(
        util::IoError::with_kind(ENOTSUP, fmt::format("Cannot copy special file {}", (shown_from / name).native())));
  });
}

Step remove_folder_contents(int dir, const fs::path& shown, const TreeFaults* faults, std::string_view last);

// Removes the entry `name` of the open folder `dir`: a folder with everything in it, anything
// else (a link included) as itself. A folder swapped for a link (or a file) while the walk runs
// is removed as what it now is, never followed.
Step remove_entry(int dir, const char* name, bool is_folder, const fs::path& shown, const TreeFaults* faults) {
  const fs::path child = shown / name;
  if (is_folder) {
    UniqueFd sub(::openat(dir, name, kFolderFlags));
    if (sub) {
      if (auto emptied = remove_folder_contents(sub.get(), child, faults, {}); !emptied) return emptied;
      sub.reset();
      if (int code = injected(faults, "remove", child)) return failed(code);
      if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
      if (errno != ENOTDIR) return failed(errno);
    } else if (errno == ENOENT) {
      return {};
    } else if (errno != ELOOP && errno != ENOTDIR) {
      return failed(errno);
    }
  } else if (int code = injected(faults, "remove", child)) {
    return failed(code);
  }
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return {};
  // A folder swapped in where something else stood.
  if (errno == EISDIR) return remove_entry(dir, name, true, shown, faults);
  return failed(errno);
}

// Removes everything below the open folder `dir`; the entry named `last`, when there is one, only
// after all the others.
Step remove_folder_contents(int dir, const fs::path& shown, const TreeFaults* faults, std::string_view last) {
  bool has_last = false;
  bool last_is_folder = false;
  auto removed = for_each_entry(dir, shown, faults, [&](const char* name, const struct stat& st) -> Step {
    if (!last.empty() && last == name) {
      has_last = true;
      last_is_folder = S_ISDIR(st.st_mode);
      return {};
    }
    return remove_entry(dir, name, S_ISDIR(st.st_mode), shown, faults);
  });
  if (!removed || !has_last) return removed;
  const std::string name(last);
  return remove_entry(dir, name.c_str(), last_is_folder, shown, faults);
}

Expected<bool, int> same_entries(int part, int whole) {
  bool same = true;
  auto walked = for_each_entry(part, {}, nullptr, [&](const char* name, const struct stat& st) -> Step {
    struct stat other {};
    if (::fstatat(whole, name, &other, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return failed(errno);
      same = false;
    } else if ((st.st_mode & S_IFMT) != (other.st_mode & S_IFMT)) {
      same = false;
    } else if (S_ISREG(st.st_mode)) {
      same = st.st_size == other.st_size && st.st_mtim.tv_sec == other.st_mtim.tv_sec &&
             st.st_mtim.tv_nsec == other.st_mtim.tv_nsec;
    } else if (S_ISLNK(st.st_mode)) {
      std::string a(PATH_MAX + 1, '\0');
      std::string b(PATH_MAX + 1, '\0');
      const ssize_t na = ::readlinkat(part, name, a.data(), a.size());
      const ssize_t nb = ::readlinkat(whole, name, b.data(), b.size());
      if (na < 0 || nb < 0) return failed(errno);
      same = a.substr(0, static_cast<std::size_t>(na)) == b.substr(0, static_cast<std::size_t>(nb));
    } else if (S_ISDIR(st.st_mode)) {
      UniqueFd sub_part(::openat(part, name, kFolderFlags));
      UniqueFd sub_whole(::openat(whole, name, kFolderFlags));
      if (!sub_part || !sub_whole) return failed(errno);
      auto inner = same_entries(sub_part.get(), sub_whole.get());
      if (!inner) return failed(inner.error());
      same = *inner;
    } else {
      same = false;
    }
    // The first difference settles it.
    return same ? Step{} : failed(0);
  });
  if (!walked && walked.error().os_code() != 0) return unexpected(walked.error().os_code());
  return same;
}

Step add_state(int dir, const std::string& prefix, TreeState& state) {
  return for_each_entry(dir, {}, nullptr, [&](const char* name, const struct stat& st) -> Step {
    const std::string rel = prefix + name;
    if (S_ISLNK(st.st_mode)) {
      std::string link(PATH_MAX + 1, '\0');
      const ssize_t n = ::readlinkat(dir, name, link.data(), link.size());
      if (n < 0) return failed(errno);
      link.resize(static_cast<std::size_t>(n));
      state[rel] = "link " + link;
      return {};
    }
    state[rel] = fmt::format("{:o} {} {}.{}", st.st_mode, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (!S_ISDIR(st.st_mode)) return {};
    UniqueFd sub(::openat(dir, name, kFolderFlags));
    if (!sub) return failed(errno);
    return add_state(sub.get(), rel + "/", state);
  });
}

// The walk of remove_placed.
struct PlacedWalk {
  const PlacedFiles& placed;
  // Every folder that holds a listed file, by relative path.
  std::unordered_set<std::string> folders;
  bool measure_only;
  PlacedRemoval& removal;
  const TreeFaults* faults;

  static constexpr std::size_t kExamples = 5;

  void keep(std::string rel) {
    ++removal.kept;
    if (removal.kept_examples.size() < kExamples) removal.kept_examples.push_back(std::move(rel));
  }

  // Removes (or counts) what is the launcher's below the open folder `dir`; `emptied` tells
  // whether nothing is left in it. `whole`: everything below is the launcher's.
  Step walk(int dir, const std::string& prefix, const fs::path& shown, bool whole, bool& emptied) {
    emptied = true;
    std::optional<struct stat> last;
    auto walked = for_each_entry(dir, shown, faults, [&](const char* name, const struct stat& st) -> Step {
      if (prefix.empty() && !placed.last.empty() && placed.last == name) {
        last = st;
        return {};
      }
      return visit(dir, prefix, shown, whole, emptied, name, st);
    });
    if (!walked || !last) return walked;
    return visit(dir, prefix, shown, whole, emptied, placed.last.c_str(), *last);
  }

  Step visit(int dir, const std::string& prefix, const fs::path& shown, bool whole, bool& emptied, const char* name,
             const struct stat& st) {
    {
      const std::string rel = prefix + name;
      const fs::path child = shown / name;
      const bool ours = whole || placed.trees.contains(rel);
      if (S_ISDIR(st.st_mode)) {
        if (!ours && !folders.contains(rel)) {
          keep(rel + "/");
          emptied = false;
          return {};
        }
        UniqueFd sub(::openat(dir, name, kFolderFlags));
        if (sub) {
          bool sub_emptied = true;
          if (auto walked = walk(sub.get(), rel + "/", child, ours, sub_emptied); !walked) return walked;
          sub.reset();
          if (!sub_emptied) {
            emptied = false;
            return {};
          }
          if (measure_only) {
            ++removal.dirs;
            return {};
          }
          if (int code = injected(faults, "remove", child)) return failed(code);
          if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) {
            ++removal.dirs;
            return {};
          }
          if (errno == ENOENT) return {};
          // Filled since it was walked: it stays.
          if (errno == ENOTEMPTY || errno == EEXIST) {
            emptied = false;
            return {};
          }
          // Swapped for a link (or a file) since it was opened: that goes as what it is now.
          if (errno != ENOTDIR) return failed(errno);
          if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return {};
          if (errno != EISDIR) return failed(errno);
          emptied = false;
          return {};
        }
        if (errno == ENOENT) return {};
        // Swapped for a link or a file since it was listed: taken for what it is now, below.
        if (errno != ELOOP && errno != ENOTDIR) return failed(errno);
      }
      // A file, a link (at a listed name or where a folder of the game stood) or anything else.
      if (!ours && !placed.files.contains(rel) && !folders.contains(rel)) {
        keep(rel);
        emptied = false;
        return {};
      }
      const std::uint64_t bytes = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
      if (!measure_only) {
        if (int code = injected(faults, "remove", child)) return failed(code);
        if (::unlinkat(dir, name, 0) != 0) {
          if (errno == ENOENT) return {};
          if (errno == EISDIR) {
            emptied = false;
            return {};
          }
          return failed(errno);
        }
      }
      ++removal.files;
      removal.bytes += bytes;
      return {};
    }
  }
};

}  // namespace

Expected<void, util::IoError> remove_placed(const fs::path& path, const PlacedFiles& placed, bool measure_only,
                                            PlacedRemoval& removal, const TreeFaults* faults) {
  PlacedWalk walk{placed, {}, measure_only, removal, faults};
  for (const std::string& file : placed.files) {
    for (auto slash = file.rfind('/'); slash != std::string::npos && slash > 0; slash = file.rfind('/', slash - 1)) {
      if (!walk.folders.insert(file.substr(0, slash)).second) break;
    }
  }
  auto top = open_top(path);
  if (!top) return failed(top.error());
  bool emptied = true;
  if (auto walked = walk.walk(top->get(), "", path, false, emptied); !walked) return walked;
  top->reset();
  if (!emptied || measure_only) return {};
  if (int code = injected(faults, "remove", path)) return failed(code);
  if (::rmdir(path.c_str()) != 0) {
    if (errno == ENOTEMPTY || errno == EEXIST) return {};
    return failed(errno);
  }
  removal.top_removed = true;
  return {};
}

int injected_fault(const TreeFaults* faults, std::string_view operation, const fs::path& path) {
  return injected(faults, operation, path);
}

Expected<bool, util::IoError> entries_copied(const fs::path& part, const fs::path& whole) {
  auto a = open_top(part);
  if (!a) return unexpected(util::IoError::from_errno(a.error()));
  auto b = open_top(whole);
  if (!b) return unexpected(util::IoError::from_errno(b.error()));
  auto same = same_entries(a->get(), b->get());
  if (!same) return unexpected(util::IoError::from_errno(same.error()));
  return *same;
}

Expected<TreeState, util::IoError> tree_state(const fs::path& folder) {
  auto top = open_top(folder);
  if (!top) return unexpected(util::IoError::from_errno(top.error()));
  TreeState state;
  if (auto added = add_state(top->get(), "", state); !added) return unexpected(std::move(added.error()));
  return state;
}

Expected<bool, util::IoError> same_file_content(const fs::path& a, const fs::path& b) {
  UniqueFd fa(::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd fb(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fa || !fb) {
    if (errno == ENOENT || errno == ELOOP) return false;
    return unexpected(util::IoError::from_errno(errno));
  }
  struct stat sa {
  }, sb{};
  if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0) return unexpected(util::IoError::from_errno(errno));
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    const ssize_t na = ::read(fa.get(), ba.data(), ba.size());
    if (na < 0) {
      if (errno == EINTR) continue;
      return unexpected(util::IoError::from_errno(errno));
    }
    if (na == 0) return true;
    for (ssize_t got = 0; got < na;) {
      const ssize_t nb = ::read(fb.get(), bb.data() + got, static_cast<std::size_t>(na - got));
      if (nb < 0 && errno == EINTR) continue;
      if (nb < 0) return unexpected(util::IoError::from_errno(errno));
      if (nb == 0) return false;
      got += nb;
    }
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
  }
}

Expected<void, util::IoError> copy_tree(const fs::path& from, const fs::path& to, const TreeFaults* faults) {
  if (int code = injected(faults, "mkdir", to)) return failed(code);
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return failed(ec.value());
  auto source = open_top(from);
  if (!source) return failed(source.error());
  auto target = open_top(to);
  if (!target) return failed(target.error());
  if (auto copied = copy_folder(source->get(), target->get(), from, to, faults); !copied) return copied;
  // One flush of the whole file system instead of one per file: a game holds thousands.
  if (int code = injected(faults, "sync", to)) return failed(code);
  if (::syncfs(target->get()) != 0) return failed(errno);
  return {};
}

Expected<void, util::IoError> remove_tree(const fs::path& path, const TreeFaults* faults, std::string_view last) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failed(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (int code = injected(faults, "remove", path)) return failed(code);
    if (::unlink(path.c_str()) != 0) return failed(errno);
    return {};
  }
  auto top = open_top(path);
  if (!top) return failed(top.error());
  if (auto emptied = remove_folder_contents(top->get(), path, faults, last); !emptied) return emptied;
  top->reset();
  if (int code = injected(faults, "remove", path)) return failed(code);
  if (::rmdir(path.c_str()) != 0) return failed(errno);
  return {};
}

Expected<void, util::IoError> rename_no_replace(const fs::path& from, const fs::path& to, const TreeFaults* faults) {
  if (int code = injected(faults, "rename", from)) return failed(code);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL) return failed(errno);
    // A file system without the no-replace form: look first, then rename.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return failed(EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return failed(errno);
  }
  UniqueFd parent(::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) ::fsync(parent.get());
  return {};
}

}  // namespace kestro::catalog
