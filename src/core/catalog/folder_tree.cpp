#include "core/catalog/folder_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes now, for the callers that must hear of a write failure the close reports.
  int close_now() noexcept { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using Listing = std::unique_ptr<DIR, DirCloser>;

// Opens a folder for listing without following a link in its place.
Expected<Listing, int> open_listing(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

// Calls `visit(dir_fd, name, st)` for every entry of `dir` but "." and "..", with the entry's own
// metadata (a link is not followed). Stops at the first failure of the listing or of `visit`.
template <class Visit>
Step for_each_entry(const fs::path& dir, const TreeFaults* faults, Visit visit) {
  if (int code = injected(faults, "list", dir)) return failed(code);
  auto listing = open_listing(dir);
  if (!listing) return failed(listing.error());
  const int dir_fd = ::dirfd(listing->get());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing->get());
    if (!entry) {
      if (errno != 0) return failed(errno);
      return {};
    }
    if (is_dot(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
    if (auto visited = visit(dir_fd, entry->d_name, st); !visited) return visited;
  }
}

// Copies one regular file's bytes, permission bits and times; `name` is opened below `dir_fd`
// without following a link.
Step copy_file(int dir_fd, const char* name, const fs::path& to) {
  Fd in(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return failed(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return failed(errno);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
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
  if (out.close_now() != 0) return failed(errno);
  return {};
}

}  // namespace

Expected<void, util::IoError> copy_tree(const fs::path& from, const fs::path& to, const TreeFaults* faults) {
  std::vector<std::pair<fs::path, fs::path>> stack{{from, to}};
  while (!stack.empty()) {
    auto [source, target] = std::move(stack.back());
    stack.pop_back();
    if (int code = injected(faults, "mkdir", target)) return failed(code);
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return failed(ec.value());
    auto copied = for_each_entry(source, faults, [&](int dir_fd, const char* name, const struct stat& st) -> Step {
      const fs::path child_source = source / name;
      const fs::path child_target = target / name;
      if (S_ISDIR(st.st_mode)) {
        stack.emplace_back(child_source, child_target);
        return {};
      }
      if (S_ISLNK(st.st_mode)) {
        if (int code = injected(faults, "link", child_target)) return failed(code);
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlinkat(dir_fd, name, link.data(), link.size());
        if (n < 0) return failed(errno);
        link.resize(static_cast<std::size_t>(n));
        if (::symlink(link.c_str(), child_target.c_str()) != 0) return failed(errno);
        return {};
      }
      if (S_ISREG(st.st_mode)) {
        if (int code = injected(faults, "copy", child_target)) return failed(code);
        return copy_file(dir_fd, name, child_target);
      }
      return unexpected(
          util::IoError::with_kind(ENOTSUP, fmt::format("Cannot copy special file {}", child_source.native())));
    });
    if (!copied) return copied;
  }
  // One flush of the whole file system instead of one per file: a game holds thousands.
  if (int code = injected(faults, "sync", to)) return failed(code);
  Fd root(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return failed(errno);
  if (::syncfs(root.get()) != 0) return failed(errno);
  return {};
}

Expected<void, util::IoError> remove_tree(const fs::path& path, const TreeFaults* faults) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failed(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (int code = injected(faults, "remove", path)) return failed(code);
    if (::unlink(path.c_str()) != 0) return failed(errno);
    return {};
  }
  struct Pending {
    fs::path dir;
    bool listed;
  };
  std::vector<Pending> stack{{path, false}};
  while (!stack.empty()) {
    if (stack.back().listed) {
      const fs::path dir = std::move(stack.back().dir);
      stack.pop_back();
      if (int code = injected(faults, "remove", dir)) return failed(code);
      if (::rmdir(dir.c_str()) != 0) return failed(errno);
      continue;
    }
    stack.back().listed = true;
    const fs::path dir = stack.back().dir;
    auto removed = for_each_entry(dir, faults, [&](int dir_fd, const char* name, const struct stat& entry) -> Step {
      if (S_ISDIR(entry.st_mode)) {
        stack.push_back({dir / name, false});
        return {};
      }
      if (int code = injected(faults, "remove", dir / name)) return failed(code);
      if (::unlinkat(dir_fd, name, 0) != 0) return failed(errno);
      return {};
    });
    if (!removed) return removed;
  }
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
  Fd parent(::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) ::fsync(parent.get());
  return {};
}

}  // namespace kestro::catalog
