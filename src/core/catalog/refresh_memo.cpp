#include "core/catalog/refresh_memo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

FileLook look_at_in(int folder, const char* path) {
  struct stat st {};
  if (::fstatat(folder, path, &st, 0) != 0) return FileLook{.error = errno == 0 ? EIO : errno};
  return FileLook{.device = st.st_dev,
                  .inode = st.st_ino,
                  .mode = st.st_mode,
                  .size = st.st_size,
                  .modified = st.st_mtim,
                  .changed = st.st_ctim};
}

}  // namespace

FileLook look_at(const std::filesystem::path& path) { return look_at_in(AT_FDCWD, path.c_str()); }

LookBase::LookBase(const std::filesystem::path& folder)
    : fd_(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), prefix_(folder.native()) {
  while (prefix_.size() > 1 && prefix_.back() == '/') prefix_.pop_back();
}

LookBase::~LookBase() {
  if (fd_ >= 0) ::close(fd_);
}

FileLook LookBase::look_at(const std::filesystem::path& path) const {
  const std::string& text = path.native();
  // A rest with a name starting with "." ("..", or a hidden name) takes the whole path: ".."
  // would climb out of the folder as its path resolves now, not as it did when opened.
  if (fd_ >= 0 && prefix_.size() > 1 && text.size() > prefix_.size() + 1 && text.starts_with(prefix_) &&
      text[prefix_.size()] == '/' && text.find("/.", prefix_.size()) == std::string::npos) {
    return look_at_in(fd_, text.c_str() + prefix_.size() + 1);
  }
  return look_at_in(AT_FDCWD, text.c_str());
}

struct RefreshMemo::Kept {
  VazizaGame entry;
  std::string language;
  std::optional<std::filesystem::path> install_root;
  std::filesystem::path data_dir;
  std::vector<LookedAt> files;
  Game game;

  bool made_from(const GameSources& s) const {
    return language == s.language && data_dir == s.data_dir && install_root == s.install_root && entry == s.entry;
  }
};

RefreshMemo::RefreshMemo() : clock_([] { return std::chrono::system_clock::now(); }) {}

void RefreshMemo::set_clock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

std::chrono::system_clock::time_point RefreshMemo::now() const {
  std::lock_guard lock(mu_);
  return clock_();
}

std::optional<Game> RefreshMemo::recall(const std::string& uid, const GameSources& sources,
                                        const LookBase& base) const {
  std::shared_ptr<const Kept> kept;
  {
    std::lock_guard lock(mu_);
    const auto it = kept_.find(uid);
    if (it == kept_.end()) return std::nullopt;
    kept = it->second;
  }
  if (!kept->made_from(sources)) return std::nullopt;
  const bool unchanged = std::all_of(kept->files.begin(), kept->files.end(),
                                     [&](const LookedAt& file) { return base.look_at(file.path) == file.look; });
  if (!unchanged) return std::nullopt;
  return kept->game;
}

void RefreshMemo::remember(const std::string& uid, const GameSources& sources, std::vector<LookedAt> files, Game game,
                           std::chrono::system_clock::time_point looked_from) {
  const bool all_settled =
      std::all_of(files.begin(), files.end(), [&](const LookedAt& file) { return settled(file.look, looked_from); });
  if (!all_settled) {
    forget(uid);
    return;
  }
  auto kept = std::make_shared<const Kept>(Kept{sources.entry, std::string(sources.language), sources.install_root,
                                                sources.data_dir, std::move(files), std::move(game)});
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
