#include "core/catalog/refresh_memo.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/folder_watch.hpp"

namespace kestro::catalog {

namespace {

bool same_time(const timespec& a, const timespec& b) noexcept { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool settled(const FileLook& look, std::chrono::system_clock::time_point looked_from) {
  if (look.error != 0) return true;
  const auto limit =
      std::chrono::duration_cast<std::chrono::seconds>((looked_from - kSettledAge).time_since_epoch()).count();
  // Whole seconds below the limit: a time within the limit's own second counts as recent.
  return look.modified.tv_sec < limit && look.changed.tv_sec < limit;
}

}  // namespace

bool FileLook::operator==(const FileLook& other) const noexcept {
  if (error != 0 || other.error != 0) return error == other.error;
  return device == other.device && inode == other.inode && mode == other.mode && size == other.size &&
         same_time(modified, other.modified) && same_time(changed, other.changed);
}

namespace {

FileLook look_of(const struct stat& st) {
  return FileLook{.device = st.st_dev,
                  .inode = st.st_ino,
                  .mode = st.st_mode,
                  .size = st.st_size,
                  .modified = st.st_mtim,
                  .changed = st.st_ctim};
}

// Links are followed; the name itself is looked at first, so that a file that is no link costs
// the one look all the same.
FileLook look_at_in(int folder, const char* path) {
  struct stat st {};
  if (::fstatat(folder, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno == 0 ? EIO : errno;
    return FileLook{.error = error, .watchable = error == ENOENT};
  }
  if (!S_ISLNK(st.st_mode)) {
    FileLook look = look_of(st);
    look.watchable = S_ISREG(st.st_mode) && st.st_nlink == 1;
    return look;
  }
  if (::fstatat(folder, path, &st, 0) != 0) return FileLook{.error = errno == 0 ? EIO : errno};
  return look_of(st);
}

}  // namespace

FileLook look_at(const std::filesystem::path& path) { return look_at_in(AT_FDCWD, path.c_str()); }

LookBase::LookBase(const std::filesystem::path& folder)
    : fd_(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), prefix_(folder.native()) {
  while (prefix_.size() > 1 && prefix_.back() == '/') prefix_.pop_back();
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
}

LookBase::~LookBase() {
  if (fd_ >= 0) ::close(fd_);
  if (listed_fd_ >= 0) ::close(listed_fd_);
}

void LookBase::list_folder(const std::filesystem::path& folder) {
  std::string prefix = folder.native();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix.size() <= 1 || listed_) return;
  struct stat st {};
  if (::stat(prefix.c_str(), &st) != 0) {
    // Not there (a user who never installed a game): no name below it is there either.
    if (errno == ENOENT) {
      listed_ = true;
      listed_prefix_ = std::move(prefix);
    }
    return;
  }
  // A folder that can be read but not searched would answer "permission denied" for its names,
  // not "no such file".
  if (!S_ISDIR(st.st_mode) || ::access(prefix.c_str(), X_OK) != 0) return;
  const int fd = ::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!dir) {
    if (listing >= 0) ::close(listing);
    ::close(fd);
    return;
  }
  std::unordered_set<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) names.emplace(entry->d_name);
  const bool complete = errno == 0;
  ::closedir(dir);
  if (!complete) {
    ::close(fd);
    return;
  }
  listed_ = true;
  listed_fd_ = fd;
  listed_prefix_ = std::move(prefix);
  listed_names_ = std::move(names);
}

std::string_view LookBase::rest_of(const std::filesystem::path& path) const {
  const std::string& text = path.native();
  // A rest with a name starting with "." ("..", or a hidden name) is not taken: ".." would climb
  // out of the folder as its path resolves now, not as it did when opened.
  if (fd_ >= 0 && prefix_.size() > 1 && text.size() > prefix_.size() + 1 && text.starts_with(prefix_) &&
      text[prefix_.size()] == '/' && text.find("/.", prefix_.size()) == std::string::npos &&
      text.find("//", prefix_.size()) == std::string::npos && text.back() != '/') {
    return std::string_view(text).substr(prefix_.size() + 1);
  }
  return {};
}

FileLook LookBase::look_at(const std::filesystem::path& path) const {
  const std::string_view rest = rest_of(path);
  if (!rest.empty()) return look_at_in(fd_, rest.data());
  if (listed_) {
    const std::string& text = path.native();
    // Only a plain name directly in the listed folder: "." and ".." are in every listing.
    if (text.size() > listed_prefix_.size() + 1 && text.starts_with(listed_prefix_) &&
        text[listed_prefix_.size()] == '/' && text[listed_prefix_.size() + 1] != '.' &&
        text.find('/', listed_prefix_.size() + 1) == std::string::npos) {
      const char* name = text.c_str() + listed_prefix_.size() + 1;
      if (!listed_names_.contains(name)) return FileLook{.error = ENOENT, .watchable = true};
      return look_at_in(listed_fd_, name);
    }
  }
  return look_at_in(AT_FDCWD, path.c_str());
}

// The data folder's watch: the folder held open by a descriptor of its own, so that the watches
// below it are put on the folder that was checked, whatever its path leads to later.
struct RefreshMemo::Watcher {
  std::uint64_t number;
  dev_t device;
  ino_t inode;
  std::string folder;
  int fd = -1;
  int root = -1;
  platform::FolderWatch watch;

  Watcher(std::uint64_t n, const LookBase& base)
      : number(n),
        device(base.device()),
        inode(base.inode()),
        folder(base.folder()),
        fd(::fcntl(base.fd(), F_DUPFD_CLOEXEC, 0)) {
    if (fd >= 0 && platform::FolderWatch::sees_every_change(fd)) {
      // "." is the folder itself: the descriptor's link is followed on the way to it.
      root = watch.watch("/proc/self/fd/" + std::to_string(fd) + "/.").value_or(-1);
    }
  }
  ~Watcher() {
    if (fd >= 0) ::close(fd);
  }
  bool watches(const LookBase& base) const {
    return base.fd() >= 0 && base.device() == device && base.inode() == inode && base.folder() == folder;
  }
};

struct RefreshMemo::Kept {
  VazizaGame entry;
  std::string language;
  std::optional<std::filesystem::path> install_root;
  std::filesystem::path data_dir;
  std::vector<std::filesystem::path> other_roots;
  // Looked at on every recall; `watched` only when the watch is in doubt.
  std::vector<LookedAt> files;
  std::vector<LookedAt> watched;
  WatchMarks marks;
  Game game;

  // Paths are compared as the text they were made from: comparing them part by part cost more than
  // the rest of a recall.
  bool made_from(const GameSources& s) const {
    const auto same_path = [](const std::filesystem::path& a, const std::filesystem::path& b) {
      return a.native() == b.native();
    };
    const bool same_roots = s.other_roots ? std::ranges::equal(other_roots, *s.other_roots, same_path)
                                          : other_roots.empty();
    const bool same_install_root = install_root.has_value() == s.install_root.has_value() &&
                                   (!install_root || same_path(*install_root, *s.install_root));
    return language == s.language && same_path(data_dir, s.data_dir) && same_install_root && same_roots &&
           entry == s.entry;
  }
};

RefreshMemo::RefreshMemo() : clock_([] { return std::chrono::system_clock::now(); }) {}

RefreshMemo::~RefreshMemo() = default;

void RefreshMemo::catch_up(const LookBase& base) {
  std::lock_guard lock(mu_);
  if (watcher_ && watcher_->watches(base)) {
    watcher_->watch.catch_up();
    return;
  }
  watcher_.reset();
  if (base.fd() >= 0) watcher_ = std::make_unique<Watcher>(++watchers_, base);
}

WatchMarks RefreshMemo::watch(const LookBase& base, const std::vector<std::filesystem::path>& folders) {
  std::lock_guard lock(mu_);
  if (!watcher_ || watcher_->root < 0 || !watcher_->watches(base)) return {};
  WatchMarks out{watcher_->number, watcher_->watch.losses(), {}};
  for (const auto& folder : folders) {
    const std::string_view rest = base.rest_of(folder);
    if (rest.empty()) continue;
    // Every folder on the way counts: one renamed or replaced there leads the path elsewhere.
    int id = watcher_->root;
    std::string path = watcher_->folder;
    for (std::size_t at = 0; at <= rest.size();) {
      const std::size_t end = std::min(rest.find('/', at), rest.size());
      const std::string name(rest.substr(at, end - at));
      path += '/';
      path += name;
      const auto child = watcher_->watch.watch_in(id, name);
      if (!child) break;
      id = *child;
      out.marks.push_back({path, id, watcher_->watch.changes(id).value_or(0)});
      at = end + 1;
    }
  }
  return out;
}

bool RefreshMemo::unchanged_since(const WatchMarks& marks) const {
  if (marks.watcher == 0 || !watcher_ || watcher_->number != marks.watcher ||
      watcher_->watch.losses() != marks.losses || !watcher_->watch.changes(watcher_->root)) {
    return false;
  }
  return std::all_of(marks.marks.begin(), marks.marks.end(),
                     [&](const WatchMarks::Mark& m) { return watcher_->watch.changes(m.id) == m.changes; });
}

void RefreshMemo::set_clock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

std::chrono::system_clock::time_point RefreshMemo::now() const {
  std::lock_guard lock(mu_);
  return clock_();
}

std::shared_ptr<const Game> RefreshMemo::recall(const std::string& uid, const GameSources& sources,
                                                const LookBase& base) const {
  std::shared_ptr<const Kept> kept;
  bool watched_unchanged = false;
  {
    std::lock_guard lock(mu_);
    const auto it = kept_.find(uid);
    if (it == kept_.end()) return nullptr;
    kept = it->second;
    watched_unchanged = watcher_ && watcher_->watches(base) && unchanged_since(kept->marks);
  }
  if (!kept->made_from(sources)) return nullptr;
  const auto same = [&](const LookedAt& file) { return base.look_at(file.path) == file.look; };
  if (!std::all_of(kept->files.begin(), kept->files.end(), same)) return nullptr;
  if (!watched_unchanged && !std::all_of(kept->watched.begin(), kept->watched.end(), same)) return nullptr;
  // The game lives as long as its record, which a later remember() replaces rather than changes.
  const Game* game = &kept->game;
  return std::shared_ptr<const Game>(std::move(kept), game);
}

void RefreshMemo::remember(const std::string& uid, const GameSources& sources, std::vector<LookedAt> files, Game game,
                           std::chrono::system_clock::time_point looked_from, WatchMarks marks) {
  const bool all_settled =
      std::all_of(files.begin(), files.end(), [&](const LookedAt& file) { return settled(file.look, looked_from); });
  if (!all_settled) {
    forget(uid);
    return;
  }
  // A file is spared its look only in a folder watched (with every folder above it) before it was
  // looked at.
  const auto unwatched = [&](const LookedAt& file) {
    if (!file.look.watchable) return true;
    const std::filesystem::path folder = file.path.parent_path();
    return std::none_of(marks.marks.begin(), marks.marks.end(),
                        [&](const WatchMarks::Mark& m) { return m.folder == folder.native(); });
  };
  const auto split = std::stable_partition(files.begin(), files.end(), unwatched);
  std::vector<LookedAt> watched(std::make_move_iterator(split), std::make_move_iterator(files.end()));
  files.erase(split, files.end());
  auto kept = std::make_shared<const Kept>(
      Kept{sources.entry, std::string(sources.language), sources.install_root, sources.data_dir,
           sources.other_roots ? *sources.other_roots : std::vector<std::filesystem::path>{}, std::move(files),
           std::move(watched), std::move(marks), std::move(game)});
  std::lock_guard lock(mu_);
  kept_.insert_or_assign(uid, std::move(kept));
}

void RefreshMemo::forget(const std::string& uid) {
  std::lock_guard lock(mu_);
  kept_.erase(uid);
}

std::size_t RefreshMemo::size() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

}  // namespace kestro::catalog
