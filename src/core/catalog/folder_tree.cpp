#include "core/catalog/folder_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/catalog/folder_gate.hpp"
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

// A descriptor of its own for the open game folder: a walk closes the ones it is given.
Expected<UniqueFd, util::IoError> own_fd(const GameFolder& folder) {
  UniqueFd fd(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return unexpected(util::IoError::from_errno(errno));
  return fd;
}

// The path of the entry `name` of the walk's deepest level, relative to its top.
std::string relative_of(const util::FolderStack& stack, const std::string& name) {
  return stack.relative().empty() ? name : stack.relative() + "/" + name;
}

// The target of the link `name` below `dir`.
Expected<std::string, int> link_target(int dir, const char* name, std::size_t size_hint) {
  std::string link((size_hint > 0 ? size_hint : PATH_MAX) + 1, '\0');
  const ssize_t n = ::readlinkat(dir, name, link.data(), link.size());
  if (n < 0) return unexpected(errno);
  link.resize(static_cast<std::size_t>(n));
  return link;
}

// The entry `st` describes, stamped at a look or a copy that began at `since`.
EntryStamp stamp_of(const struct stat& st, const struct timespec& since, std::string link = {}) {
  return EntryStamp{static_cast<mode_t>(st.st_mode & S_IFMT),
                    util::file_id(st),
                    st.st_size,
                    st.st_mtim,
                    st.st_ctim,
                    std::move(link),
                    S_ISREG(st.st_mode) && written_near(st.st_ctim, since)};
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether `st` is the entry `was` stamped, as it was then (a link's target aside). The change time
// tells a file written in place and given back its modification time.
bool as_stamped(const EntryStamp& was, const struct stat& st) {
  if (was.kind != (st.st_mode & S_IFMT) || was.id != util::file_id(st)) return false;
  return S_ISDIR(st.st_mode) ||
         (was.size == st.st_size && same_time(was.mtime, st.st_mtim) && same_time(was.ctime, st.st_ctim));
}

// Whether the file systems' clock has moved past `changed`, waiting a few of its ticks at most:
// a file changed from then on has another change time than `changed`, even where changes in one
// tick share their time. A change time that stays ahead (the clock set back since) answers no.
bool clock_past(const struct timespec& changed) {
  constexpr auto kLongest = std::chrono::milliseconds(100);
  constexpr auto kStep = std::chrono::milliseconds(1);
  const auto until = std::chrono::steady_clock::now() + kLongest;
  for (;;) {
    const struct timespec now = file_clock_now();
    if (now.tv_sec > changed.tv_sec || (now.tv_sec == changed.tv_sec && now.tv_nsec > changed.tv_nsec)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kStep);
  }
}

// Whether the two open files are regular files with the same bytes. `before_read`, when given, is
// asked before each block of `a` is read; a nonzero errno answer fails the read with it.
Expected<bool, util::IoError> same_bytes(int a, int b, const std::function<int()>& before_read = {}) {
  struct stat sa {
  }, sb{};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return unexpected(util::IoError::from_errno(errno));
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    if (before_read) {
      if (int code = before_read()) return unexpected(util::IoError::from_errno(code));
    }
    const ssize_t na = ::read(a, ba.data(), ba.size());
    if (na < 0) {
      if (errno == EINTR) continue;
      return unexpected(util::IoError::from_errno(errno));
    }
    if (na == 0) return true;
    for (ssize_t got = 0; got < na;) {
      const ssize_t nb = ::read(b, bb.data() + got, static_cast<std::size_t>(na - got));
      if (nb < 0 && errno == EINTR) continue;
      if (nb < 0) return unexpected(util::IoError::from_errno(errno));
      if (nb == 0) return false;
      got += nb;
    }
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
  }
}

// Opens a file to read its bytes, never through a link, nor waiting on a pipe swapped in.
UniqueFd open_to_read(int dir, const char* name) {
  return UniqueFd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// Copies one regular file's bytes, permission bits and times, from `name` below `from_dir` to a
// new file `name` below `to_dir`, neither opened through a link. Answers the source as it was
// opened, before its bytes were read: a write meanwhile leaves it with another time.
Expected<struct stat, util::IoError> copy_file(int from_dir, int to_dir, const char* name) {
  UniqueFd in(::openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return unexpected(util::IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return unexpected(util::IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return unexpected(util::IoError::from_errno(EINVAL));
  UniqueFd out(::openat(to_dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return unexpected(util::IoError::from_errno(errno));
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
      if (n < 0) return unexpected(util::IoError::from_errno(errno));
      if (n == 0) break;
      continue;
    }
    char buf[1 << 16];
    n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(util::IoError::from_errno(errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return unexpected(util::IoError::from_errno(errno));
      done += w;
    }
  }
  // The game's own programs must stay runnable; set-id bits are not carried over.
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return unexpected(util::IoError::from_errno(errno));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.get(), times);
  if (int code = out.close_now()) return unexpected(util::IoError::from_errno(code));
  return st;
}

// The folder `name` below `parent`, made when missing, never reached through a link.
Expected<UniqueFd, int> make_child_folder(int parent, const char* name) {
  if (::mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return unexpected(errno);
  const int fd = ::openat(parent, name, kFolderFlags);
  if (fd < 0) return unexpected(errno);
  return UniqueFd(fd);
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

// Copies everything below the open folder `from` into the open folder `to`, level by level,
// stamping each entry of `from` as it was copied by a copy begun at `since`.
Step copy_folder(UniqueFd from, UniqueFd to, const fs::path& shown_from, const fs::path& shown_to,
                 const struct timespec& since, const TreeFaults* faults, EntryStamps& copied) {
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
      struct stat opened {};
      if (!source || ::fstat(source.get(), &opened) != 0) return stop(errno);
      auto target = make_child_folder(stack.fd(1), name.c_str());
      if (!target) return stop(target.error());
      if (int code = injected_below(faults, "list", shown_from, stack, name)) return stop(code);
      copied.insert_or_assign(relative_of(stack, name), stamp_of(opened, since));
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
      copied.insert_or_assign(relative_of(stack, name), stamp_of(st, since, std::move(*link)));
      return true;
    }
    if (S_ISREG(st.st_mode)) {
      if (int code = injected_below(faults, "copy", shown_to, stack, name)) return stop(code);
      auto read = copy_file(stack.fd(0), stack.fd(1), name.c_str());
      if (!read) return unexpected(std::move(read.error()));
      copied.insert_or_assign(relative_of(stack, name), stamp_of(*read, since));
      return true;
    }
    return unexpected(util::IoError::with_kind(
        ENOTSUP, fmt::format("Cannot copy special file {}", stack.shown(shown_from, name).native())));
  };
  return walk_done(util::walk_stack(stack, copy, walk_on));
}

// Whether two entries seen alike on both sides: same kind, a file's size and time, a link's target.
Walked alike(const util::FolderStack& stack, const std::string& name, const struct stat& st, const struct stat& other,
             std::string* link) {
  if ((st.st_mode & S_IFMT) != (other.st_mode & S_IFMT)) return false;
  if (S_ISREG(st.st_mode)) return st.st_size == other.st_size && same_time(st.st_mtim, other.st_mtim);
  if (S_ISLNK(st.st_mode)) {
    auto a = link_target(stack.fd(0), name.c_str(), 0);
    auto b = link_target(stack.fd(1), name.c_str(), 0);
    if (!a || !b) return stop(!a ? a.error() : b.error());
    if (*a != *b) return false;
    *link = std::move(*a);
    return true;
  }
  return S_ISDIR(st.st_mode);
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
    fmt::format_to(std::back_inserter(text), "{:o} {} {}.{} {}.{}\n", st.st_mode, st.st_size, st.st_mtim.tv_sec,
                   st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    if (!S_ISDIR(st.st_mode)) return true;
    return on_unless(stack.enter(name));
  };
  if (auto walked = util::walk_stack(stack, note, walk_on); !walked) return unexpected(std::move(walked.error()));
  return text;
}

// How many names of what a removal keeps it gives.
constexpr std::size_t kKeptExamples = 5;

void note_kept(ProvenRemoval& removal, std::string rel) {
  ++removal.kept;
  if (removal.kept_examples.size() < kKeptExamples) removal.kept_examples.push_back(std::move(rel));
}

// The walk of a removal (or of its measure): what the proof shows goes, the rest stays.
class ProvenWalk {
 public:
  ProvenWalk(const RemovalProof& proof, bool measure_only, ProvenRemoval& removal, const fs::path& top,
             const TreeFaults* faults)
      : proof_(proof), measure_only_(measure_only), removal_(removal), top_(top), faults_(faults) {
    if (!proof.placed) return;
    for (const std::string& file : proof.placed->files) {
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
    if (!proof_.last.empty()) stack_.visit_last(proof_.last);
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
    note_kept(removal_, std::move(rel));
    levels_.back().emptied = false;
  }

  // The stamp of the entry `rel` when the copy took it and it is still as the copy found it; none
  // otherwise.
  Expected<const EntryStamp*, util::IoError> as_copied(const std::string& rel, const std::string& name,
                                                       const struct stat& st) const {
    if (!proof_.copied) return nullptr;
    const auto found = proof_.copied->find(rel);
    if (found == proof_.copied->end()) return nullptr;
    const EntryStamp& was = found->second;
    if (!as_stamped(was, st)) return nullptr;
    if (!S_ISLNK(st.st_mode)) return &was;
    auto link = link_target(stack_.fd(), name.c_str(), 0);
    if (link) return *link == was.link ? &was : nullptr;
    if (link.error() == ENOENT) return nullptr;
    return unexpected(util::IoError::from_errno(link.error()));
  }

  // Whether the recent file `name` of the deepest level, stamped `was`, still is and holds the
  // bytes of the copy's file at `rel`. Anything that keeps them from being compared answers no:
  // the file stays. A measure reads no bytes. The comparison reads front to back, so a write
  // behind where it reads is not in the bytes compared: only the file's stamp, looked at again
  // right before it goes, tells it. So the comparison begins once the clock has passed the
  // file's change time, after which any write gives the file another.
  bool bytes_as_copied(const std::string& rel, const std::string& name, const EntryStamp& was) const {
    if (measure_only_ || proof_.copy < 0) return false;
    if (injected_below(faults_, "compare", top_, stack_, name) != 0) return false;
    if (!clock_past(was.ctime)) return false;
    const UniqueFd here = open_to_read(stack_.fd(), name.c_str());
    struct stat st {};
    if (!here || ::fstat(here.get(), &st) != 0 || !as_stamped(was, st)) return false;
    const auto slash = rel.rfind('/');
    auto folder = util::open_folder_beneath(proof_.copy, slash == std::string::npos ? "" : rel.substr(0, slash), false);
    if (!folder) return false;
    const UniqueFd there = open_to_read(folder->get(), name.c_str());
    if (!there) return false;
    std::function<int()> before_read;
    if (faults_ && faults_->before) before_read = [&] { return injected_below(faults_, "read", top_, stack_, name); };
    auto same = same_bytes(here.get(), there.get(), before_read);
    return same && *same;
  }

  // The entry `name` of the deepest level.
  Step visit(const std::string& name, const struct stat& st) {
    const bool whole = levels_.back().whole;
    // Paths are looked up only where the proof decides: everything below a folder that is the
    // launcher's whole is.
    const std::string rel = whole ? std::string() : relative_of(stack_, name);
    const PlacedFiles* placed = proof_.placed;
    const bool whole_tree = whole || (placed && placed->trees.contains(rel));
    auto copied = whole ? Expected<const EntryStamp*, util::IoError>(nullptr) : as_copied(rel, name, st);
    if (!copied) return unexpected(std::move(copied.error()));
    if (S_ISDIR(st.st_mode)) {
      if (!whole_tree && !folders_.contains(rel) && !*copied) {
        keep(rel + "/");
        return {};
      }
      UniqueFd sub(::openat(stack_.fd(), name.c_str(), kFolderFlags));
      if (sub) {
        if (int code = injected_below(faults_, "list", top_, stack_, name)) return failed(code);
        return enter(std::move(sub), name, whole_tree);
      }
      if (errno == ENOENT) return {};
      // Swapped for a link or a file since it was listed: taken for what it is now, below.
      if (errno != ELOOP && errno != ENOTDIR) return failed(errno);
    }
    // A file, a link (at a listed name or where a folder of the game stood) or anything else.
    const bool listed = placed && (placed->files.contains(rel) || folders_.contains(rel));
    // Goes only as the copy found it (its bytes compared when changed near the copy).
    const bool as_copy_found = !whole_tree && !listed;
    if (as_copy_found &&
        !(*copied && !S_ISDIR(st.st_mode) && (!(*copied)->recent || bytes_as_copied(rel, name, **copied)))) {
      keep(rel);
      return {};
    }
    const std::uint64_t bytes = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (!measure_only_) {
      if (int code = injected_below(faults_, "remove", top_, stack_, name)) return failed(code);
      // Looked at again last, since a comparison of its bytes may have taken long: a file written
      // meanwhile (behind where the comparison read, or after it), or another put at its name, stays.
      if (as_copy_found) {
        struct stat now {};
        if (::fstatat(stack_.fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) return {};
          return failed(errno);
        }
        if (!as_stamped(**copied, now)) {
          keep(rel);
          return {};
        }
      }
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

  const RemovalProof& proof_;
  // Every folder that holds a listed file, by relative path.
  std::unordered_set<std::string> folders_;
  bool measure_only_;
  ProvenRemoval& removal_;
  const fs::path& top_;
  const TreeFaults* faults_;
  util::FolderStack stack_;
  std::vector<Level> levels_;
};

}  // namespace

struct timespec file_clock_now() noexcept {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

struct timespec file_clock_now(const TreeFaults* faults) {
  return faults && faults->now ? faults->now() : file_clock_now();
}

bool written_near(const struct timespec& changed, const struct timespec& since) noexcept {
  constexpr time_t kMarginSeconds = 2;
  const time_t from = since.tv_sec - kMarginSeconds;
  return changed.tv_sec > from || (changed.tv_sec == from && changed.tv_nsec >= since.tv_nsec);
}

int injected_fault(const TreeFaults* faults, std::string_view operation, const fs::path& path) {
  return injected(faults, operation, path);
}

std::string kept_text(const ProvenRemoval& removal, std::string_view why, std::string_view folder) {
  std::string names;
  for (const auto& name : removal.kept_examples) names += (names.empty() ? "" : ", ") + name;
  if (removal.kept > removal.kept_examples.size()) {
    names += fmt::format(" and {} more", removal.kept - removal.kept_examples.size());
  }
  return fmt::format("Kept {} {} {} in {}: {}", removal.kept, removal.kept == 1 ? "item" : "items", why, folder, names);
}

Expected<ProvenRemoval, RemovalFailure> remove_proven(const GameFolder& folder, const RemovalProof& proof,
                                                      const TreeFaults* faults) {
  ProvenRemoval removal;
  auto fail = [&](util::IoError error) { return unexpected(RemovalFailure{std::move(removal), std::move(error)}); };
  auto top = own_fd(folder);
  if (!top) return fail(std::move(top.error()));
  bool emptied = true;
  ProvenWalk walk(proof, false, removal, folder.path(), faults);
  if (auto walked = walk.run(std::move(*top), emptied); !walked) return fail(std::move(walked.error()));
  if (emptied) {
    auto parent = folder.open_parent(false);
    // Removed by its name only while the name still leads to the folder emptied.
    if (!parent || !folder.is_at(parent->get())) return removal;
    if (int code = injected(faults, "remove", folder.path())) return fail(util::IoError::from_errno(code));
    if (::unlinkat(parent->get(), folder.name().c_str(), AT_REMOVEDIR) == 0) {
      removal.top_removed = true;
      ::fsync(parent->get());
      return removal;
    }
    if (errno == ENOENT) return removal;
    if (errno != ENOTEMPTY && errno != EEXIST) return fail(util::IoError::from_errno(errno));
  }
  name_what_is_left(folder, proof, removal);
  return removal;
}

void name_what_is_left(const GameFolder& folder, const RemovalProof& proof, ProvenRemoval& removal) {
  auto again = own_fd(folder);
  if (!again) return;
  ProvenRemoval left;
  bool nothing_left = true;
  ProvenWalk look(proof, true, left, folder.path(), nullptr);
  if (!look.run(std::move(*again), nothing_left)) return;
  removal.kept = left.kept;
  removal.kept_examples = std::move(left.kept_examples);
}

Expected<ProvenRemoval, util::IoError> measure_placed(const fs::path& path, const PlacedFiles& placed) {
  auto top = util::open_folder_without_links(path, false);
  if (!top) return unexpected(util::IoError::from_errno(top.error()));
  ProvenRemoval removal;
  const RemovalProof proof{&placed, nullptr, placed.last};
  bool emptied = true;
  ProvenWalk walk(proof, true, removal, path, nullptr);
  if (auto walked = walk.run(std::move(*top), emptied); !walked) return unexpected(std::move(walked.error()));
  return removal;
}

Expected<TreeState, util::IoError> tree_state(const GameFolder& folder) {
  auto top = own_fd(folder);
  if (!top) return unexpected(std::move(top.error()));
  auto text = tree_text(std::move(*top));
  if (!text) return unexpected(std::move(text.error()));
  return TreeState{std::move(*text)};
}

Expected<Alike, util::IoError> entries_alike(const GameFolder& part, const GameFolder& whole,
                                             const struct timespec& since) {
  auto a = own_fd(part);
  if (!a) return unexpected(std::move(a.error()));
  auto b = own_fd(whole);
  if (!b) return unexpected(std::move(b.error()));
  util::FolderStack stack(2);
  std::vector<UniqueFd> tops;
  tops.push_back(std::move(*a));
  tops.push_back(std::move(*b));
  if (auto entered = stack.push(std::move(tops)); !entered) return unexpected(std::move(entered.error()));
  Alike found;
  auto compare = [&](const std::string& name, const struct stat& st) -> Walked {
    struct stat other {};
    if (::fstatat(stack.fd(1), name.c_str(), &other, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return stop(errno);
      found.all = false;
      return true;
    }
    std::string link;
    auto same = alike(stack, name, st, other, &link);
    if (!same) return same;
    if (!*same) {
      found.all = false;
      return true;
    }
    if (!S_ISDIR(st.st_mode)) {
      found.entries.insert_or_assign(relative_of(stack, name), stamp_of(st, since, std::move(link)));
      return true;
    }
    // A folder is stamped as the walk opens it on this side.
    const std::string rel = relative_of(stack, name);
    if (auto entered = stack.enter(name); !entered) return unexpected(std::move(entered.error()));
    struct stat opened {};
    if (::fstat(stack.fd(0), &opened) != 0) return stop(errno);
    found.entries.insert_or_assign(rel, stamp_of(opened, since));
    return true;
  };
  if (auto walked = util::walk_stack(stack, compare, walk_on); !walked) return unexpected(std::move(walked.error()));
  return found;
}

Expected<bool, util::IoError> same_file_content(const GameFolder& a, const GameFolder& b, std::string_view name) {
  const std::string file(name);
  UniqueFd fa = open_to_read(a.fd(), file.c_str());
  if (!fa && errno != ENOENT && errno != ELOOP) return unexpected(util::IoError::from_errno(errno));
  UniqueFd fb = open_to_read(b.fd(), file.c_str());
  if (!fb && errno != ENOENT && errno != ELOOP) return unexpected(util::IoError::from_errno(errno));
  if (!fa || !fb) return false;
  return same_bytes(fa.get(), fb.get());
}

Expected<EntryStamps, util::IoError> copy_game_folder(const GameFolder& from, UniqueFd to, const fs::path& shown_to,
                                                      const struct timespec& started, const TreeFaults* faults) {
  auto source = own_fd(from);
  if (!source) return unexpected(std::move(source.error()));
  // The flush goes through a descriptor of its own: the walk closes the ones it is given.
  UniqueFd flushed(::fcntl(to.get(), F_DUPFD_CLOEXEC, 0));
  if (!flushed) return unexpected(util::IoError::from_errno(errno));
  EntryStamps copied;
  if (auto done = copy_folder(std::move(*source), std::move(to), from.path(), shown_to, started, faults, copied);
      !done) {
    return unexpected(std::move(done.error()));
  }
  // One flush of the whole file system instead of one per file: a game holds thousands.
  if (int code = injected(faults, "sync", shown_to)) return unexpected(util::IoError::from_errno(code));
  if (::syncfs(flushed.get()) != 0) return unexpected(util::IoError::from_errno(errno));
  return copied;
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

}  // namespace kestro::catalog
