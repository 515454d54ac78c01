#include "core/catalog/folder_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/util/folder_fd.hpp"
#include "core/util/folder_walk.hpp"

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

constexpr int kFolderFlags = util::kWalkFolderFlags;

// The injected answer for an operation on the entry `name` of the walk's deepest level; the path
// is made only when there are faults to ask.
int injected_below(const TreeFaults* faults, std::string_view operation, const fs::path& top,
                   const util::FolderStack& stack, std::string_view name) {
  if (!faults || !faults->before) return 0;
  return faults->before(operation, stack.shown(top, name));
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

// The target of the link `name` below `dir`.
Expected<std::string, int> link_target(int dir, const char* name, std::size_t size_hint) {
  std::string link((size_hint > 0 ? size_hint : PATH_MAX) + 1, '\0');
  const ssize_t n = ::readlinkat(dir, name, link.data(), link.size());
  if (n < 0) return unexpected(errno);
  link.resize(static_cast<std::size_t>(n));
  return link;
}

using Walked = Expected<bool, util::IoError>;

Walked stop(int code) { return unexpected(util::IoError::from_errno(code)); }
// Goes on with the walk when `step` went well.
Walked on_unless(Step step) {
  if (!step) return unexpected(std::move(step.error()));
  return true;
}
Step walk_done(Walked walked) {
  if (!walked) return unexpected(std::move(walked.error()));
  return {};
}
// Nothing to do once a level is left.
Walked walk_on(const std::string& /*left*/) { return true; }

// Copies everything below the open folder `from` into the open folder `to`, level by level.
Step copy_folder(UniqueFd from, UniqueFd to, const fs::path& shown_from, const fs::path& shown_to,
                 const TreeFaults* faults) {
  util::FolderStack stack(2);
  if (int code = injected(faults, "list", shown_from)) return failed(code);
  std::vector<UniqueFd> tops;
  tops.push_back(std::move(from));
  tops.push_back(std::move(to));
  if (auto entered = stack.push(std::move(tops)); !entered) return entered;
  auto copy = [&](const std::string& name, const struct stat& st) -> Walked {
    if (S_ISDIR(st.st_mode)) {
      if (int code = injected_below(faults, "mkdir", shown_to, stack, name)) return stop(code);
      UniqueFd source(::openat(stack.fd(0), name.c_str(), kFolderFlags));
      if (!source) return stop(errno);
      auto target = make_child_folder(stack.fd(1), name.c_str());
      if (!target) return stop(target.error());
      if (int code = injected_below(faults, "list", shown_from, stack, name)) return stop(code);
      std::vector<UniqueFd> level;
      level.push_back(std::move(source));
      level.push_back(std::move(*target));
      return on_unless(stack.push(std::move(level), name));
    }
    if (S_ISLNK(st.st_mode)) {
      if (int code = injected_below(faults, "link", shown_to, stack, name)) return stop(code);
      auto link = link_target(stack.fd(0), name.c_str(), static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0));
      if (!link) return stop(link.error());
      if (::symlinkat(link->c_str(), stack.fd(1), name.c_str()) != 0) return stop(errno);
      return true;
    }
    if (S_ISREG(st.st_mode)) {
      if (int code = injected_below(faults, "copy", shown_to, stack, name)) return stop(code);
      return on_unless(copy_file(stack.fd(0), stack.fd(1), name.c_str()));
    }
    return unexpected(util::IoError::with_kind(
        ENOTSUP, fmt::format("Cannot copy special file {}", stack.shown(shown_from, name).native())));
  };
  return walk_done(util::walk_stack(stack, copy, walk_on));
}

// Whether every entry below the open folder `part` is also below `whole`, as entries_copied says.
Walked same_entries(UniqueFd part, UniqueFd whole) {
  util::FolderStack stack(2);
  std::vector<UniqueFd> tops;
  tops.push_back(std::move(part));
  tops.push_back(std::move(whole));
  if (auto entered = stack.push(std::move(tops)); !entered) return unexpected(entered.error());
  // The first difference settles it.
  auto compare = [&stack](const std::string& name, const struct stat& st) -> Walked {
    struct stat other {};
    if (::fstatat(stack.fd(1), name.c_str(), &other, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      return stop(errno);
    }
    if ((st.st_mode & S_IFMT) != (other.st_mode & S_IFMT)) return false;
    if (S_ISREG(st.st_mode)) {
      return st.st_size == other.st_size && st.st_mtim.tv_sec == other.st_mtim.tv_sec &&
             st.st_mtim.tv_nsec == other.st_mtim.tv_nsec;
    }
    if (S_ISLNK(st.st_mode)) {
      auto a = link_target(stack.fd(0), name.c_str(), 0);
      auto b = link_target(stack.fd(1), name.c_str(), 0);
      if (!a || !b) return stop(!a ? a.error() : b.error());
      return *a == *b;
    }
    if (S_ISDIR(st.st_mode)) return on_unless(stack.enter(name));
    return false;
  };
  return util::walk_stack(stack, compare, walk_on);
}

// The text of tree_state: every entry with its level, its name and its state, level by level
// in name order.
Expected<std::string, util::IoError> tree_text(UniqueFd top) {
  util::FolderStack stack;
  if (auto entered = stack.push(std::move(top)); !entered) return unexpected(entered.error());
  std::string text;
  auto note = [&](const std::string& name, const struct stat& st) -> Walked {
    // The name's length first: a name may hold any byte but "/" and NUL.
    fmt::format_to(std::back_inserter(text), "{} {}:{} ", stack.depth(), name.size(), name);
    if (S_ISLNK(st.st_mode)) {
      auto link = link_target(stack.fd(), name.c_str(), 0);
      if (!link) return stop(link.error());
      fmt::format_to(std::back_inserter(text), "link {}:{}\n", link->size(), *link);
      return true;
    }
    fmt::format_to(std::back_inserter(text), "{:o} {} {}.{}\n", st.st_mode, st.st_size, st.st_mtim.tv_sec,
                   st.st_mtim.tv_nsec);
    if (!S_ISDIR(st.st_mode)) return true;
    return on_unless(stack.enter(name));
  };
  if (auto walked = util::walk_stack(stack, note, walk_on); !walked) return unexpected(std::move(walked.error()));
  return text;
}

// The walk of remove_placed.
class PlacedWalk {
 public:
  PlacedWalk(const PlacedFiles& placed, bool measure_only, PlacedRemoval& removal, const fs::path& top,
             const TreeFaults* faults)
      : placed_(placed), measure_only_(measure_only), removal_(removal), top_(top), faults_(faults) {
    for (const std::string& file : placed.files) {
      for (auto slash = file.rfind('/'); slash != std::string::npos && slash > 0; slash = file.rfind('/', slash - 1)) {
        if (!folders_.insert(file.substr(0, slash)).second) break;
      }
    }
  }

  // Removes (or counts) what is the launcher's below the open folder `top`; `emptied` tells
  // whether nothing is left in it.
  Step run(UniqueFd top, bool& emptied) {
    if (int code = injected(faults_, "list", top_)) return failed(code);
    if (auto entered = enter(std::move(top), {}, false); !entered) return entered;
    if (!placed_.last.empty()) stack_.visit_last(placed_.last);
    auto visit = [this](const std::string& name, const struct stat& st) { return on_unless(this->visit(name, st)); };
    auto left = [this, &emptied](const std::string& name) -> Walked {
      const bool level_emptied = levels_.back().emptied;
      levels_.pop_back();
      if (stack_.empty()) {
        emptied = level_emptied;
        return true;
      }
      return on_unless(folder_walked(name, level_emptied));
    };
    return walk_done(util::walk_stack(stack_, visit, left));
  }

 private:
  static constexpr std::size_t kExamples = 5;

  // What the walk knows of each level it is in.
  struct Level {
    bool whole;    // everything below is the launcher's
    bool emptied;  // nothing seen in it so far stays
  };

  Step enter(UniqueFd folder, const std::string& name, bool whole) {
    if (auto entered = stack_.push(std::move(folder), name); !entered) return entered;
    levels_.push_back({whole, true});
    return {};
  }

  void keep(std::string rel) {
    ++removal_.kept;
    if (removal_.kept_examples.size() < kExamples) removal_.kept_examples.push_back(std::move(rel));
  }

  std::string relative(const std::string& name) const {
    return stack_.relative().empty() ? name : stack_.relative() + "/" + name;
  }

  // The entry `name` of the deepest level.
  Step visit(const std::string& name, const struct stat& st) {
    const bool whole = levels_.back().whole;
    // Paths are looked up only where the launcher's records decide: everything below a folder
    // that is the launcher's whole is.
    const std::string rel = whole ? std::string() : relative(name);
    const bool ours = whole || placed_.trees.contains(rel);
    if (S_ISDIR(st.st_mode)) {
      if (!ours && !folders_.contains(rel)) {
        keep(rel + "/");
        levels_.back().emptied = false;
        return {};
      }
      UniqueFd sub(::openat(stack_.fd(), name.c_str(), kFolderFlags));
      if (sub) {
        if (int code = injected_below(faults_, "list", top_, stack_, name)) return failed(code);
        return enter(std::move(sub), name, ours);
      }
      if (errno == ENOENT) return {};
      // Swapped for a link or a file since it was listed: taken for what it is now, below.
      if (errno != ELOOP && errno != ENOTDIR) return failed(errno);
    }
    // A file, a link (at a listed name or where a folder of the game stood) or anything else.
    if (!ours && !placed_.files.contains(rel) && !folders_.contains(rel)) {
      keep(rel);
      levels_.back().emptied = false;
      return {};
    }
    const std::uint64_t bytes = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (!measure_only_) {
      if (int code = injected_below(faults_, "remove", top_, stack_, name)) return failed(code);
      if (::unlinkat(stack_.fd(), name.c_str(), 0) != 0) {
        if (errno == ENOENT) return {};
        if (errno == EISDIR) {
          levels_.back().emptied = false;
          return {};
        }
        return failed(errno);
      }
    }
    ++removal_.files;
    removal_.bytes += bytes;
    return {};
  }

  // The folder `name` of the deepest level has been walked: it goes when nothing in it stays.
  Step folder_walked(const std::string& name, bool walked_empty) {
    bool& emptied = levels_.back().emptied;
    if (!walked_empty) {
      emptied = false;
      return {};
    }
    if (measure_only_) {
      ++removal_.dirs;
      return {};
    }
    if (int code = injected_below(faults_, "remove", top_, stack_, name)) return failed(code);
    if (::unlinkat(stack_.fd(), name.c_str(), AT_REMOVEDIR) == 0) {
      ++removal_.dirs;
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
    if (::unlinkat(stack_.fd(), name.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR) return failed(errno);
    emptied = false;
    return {};
  }

  const PlacedFiles& placed_;
  // Every folder that holds a listed file, by relative path.
  std::unordered_set<std::string> folders_;
  bool measure_only_;
  PlacedRemoval& removal_;
  const fs::path& top_;
  const TreeFaults* faults_;
  util::FolderStack stack_;
  std::vector<Level> levels_;
};

}  // namespace

Expected<void, util::IoError> remove_placed_in(UniqueFd top, const fs::path& shown, const PlacedFiles& placed,
                                               bool measure_only, PlacedRemoval& removal, bool& emptied,
                                               const TreeFaults* faults) {
  PlacedWalk walk(placed, measure_only, removal, shown, faults);
  emptied = true;
  return walk.run(std::move(top), emptied);
}

Expected<void, util::IoError> remove_placed(const fs::path& path, const PlacedFiles& placed, bool measure_only,
                                            PlacedRemoval& removal, const TreeFaults* faults) {
  auto top = open_top(path);
  if (!top) return failed(top.error());
  bool emptied = true;
  if (auto walked = remove_placed_in(std::move(*top), path, placed, measure_only, removal, emptied, faults); !walked)
    return walked;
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
  return same_entries(std::move(*a), std::move(*b));
}

Expected<TreeState, util::IoError> tree_state(const fs::path& folder) {
  auto top = open_top(folder);
  if (!top) return unexpected(util::IoError::from_errno(top.error()));
  auto text = tree_text(std::move(*top));
  if (!text) return unexpected(std::move(text.error()));
  return TreeState{std::move(*text)};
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
  // The flush goes through a descriptor of its own: the walk closes the ones it is given.
  UniqueFd flushed(::fcntl(target->get(), F_DUPFD_CLOEXEC, 0));
  if (!flushed) return failed(errno);
  if (auto copied = copy_folder(std::move(*source), std::move(*target), from, to, faults); !copied) return copied;
  // One flush of the whole file system instead of one per file: a game holds thousands.
  if (int code = injected(faults, "sync", to)) return failed(code);
  if (::syncfs(flushed.get()) != 0) return failed(errno);
  return {};
}

Expected<TreeState, util::IoError> tree_state(UniqueFd folder) {
  auto text = tree_text(std::move(folder));
  if (!text) return unexpected(std::move(text.error()));
  return TreeState{std::move(*text)};
}

Expected<void, util::IoError> copy_folder_into(UniqueFd from, UniqueFd to, const fs::path& shown_from,
                                               const fs::path& shown_to, const TreeFaults* faults) {
  UniqueFd flushed(::fcntl(to.get(), F_DUPFD_CLOEXEC, 0));
  if (!flushed) return failed(errno);
  if (auto copied = copy_folder(std::move(from), std::move(to), shown_from, shown_to, faults); !copied) return copied;
  if (int code = injected(faults, "sync", shown_to)) return failed(code);
  if (::syncfs(flushed.get()) != 0) return failed(errno);
  return {};
}

Expected<void, util::IoError> rename_folder_at(int from_parent, const std::string& from_name, int to_parent,
                                               const std::string& to_name, const fs::path& shown_from,
                                               const TreeFaults* faults) {
  if (int code = injected(faults, "rename", shown_from)) return failed(code);
  if (::renameat2(from_parent, from_name.c_str(), to_parent, to_name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL) return failed(errno);
    // A file system without the no-replace form: look first, then rename.
    struct stat st {};
    if (::fstatat(to_parent, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return failed(EEXIST);
    if (::renameat(from_parent, from_name.c_str(), to_parent, to_name.c_str()) != 0) return failed(errno);
  }
  ::fsync(to_parent);
  return {};
}

Expected<void, util::IoError> remove_tree(const fs::path& path, const TreeFaults* faults, std::string_view last) {
  return util::remove_tree(path, faults && faults->before ? &faults->before : nullptr, last);
}

}  // namespace kestro::catalog
