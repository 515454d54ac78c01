#include "core/gamefiles/file_lookups.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace kestro::gamefiles {

FolderCursor::~FolderCursor() {
  if (folder_ >= 0) ::close(folder_);
}

FileLook FolderCursor::look(std::string_view relative_path) {
  const auto slash = relative_path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : relative_path.substr(0, slash);
  if (!open_ || folder != folder_path_) enter(folder);
  if (folder_ < 0) return FileLook{.error = folder_error_};
  name_.assign(slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1));
  // An empty name would be the folder itself: the listed file is not there.
  if (name_.empty()) return FileLook{.error = ENOENT};
  struct stat st {};
  if (::fstatat(folder_, name_.c_str(), &st, 0) != 0) return FileLook{.error = errno};
  return FileLook{.regular = S_ISREG(st.st_mode), .size = static_cast<std::uint64_t>(st.st_size)};
}

void FolderCursor::enter(std::string_view folder) {
  if (folder_ >= 0) ::close(folder_);
  folder_ = -1;
  open_ = true;
  folder_path_.assign(folder);
  const std::filesystem::path full = folder.empty() ? install_dir_ : install_dir_ / folder;
  folder_ = ::open(full.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  folder_error_ = folder_ < 0 ? errno : 0;
}

unsigned ParallelLookups::default_helpers() {
  constexpr unsigned kMostHelpers = 3;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min(kMostHelpers, cores - 1);
}

ParallelLookups::ParallelLookups(const std::filesystem::path& install_dir, std::size_t capacity,
                                 std::function<std::string_view(std::size_t)> paths, const std::atomic<bool>& stop,
                                 unsigned helpers)
    : install_dir_(install_dir),
      paths_(std::move(paths)),
      stop_(stop),
      most_runs_((capacity + kRun - 1) / kRun),
      looks_(capacity),
      states_(std::make_unique<std::atomic<RunState>[]>(most_runs_)),
      own_cursor_(install_dir) {
  for (std::size_t r = 0; r < most_runs_; ++r) states_[r].store(RunState::Pending, std::memory_order_relaxed);
  // One run is looked up sooner by the caller than a thread could be started for it.
  const std::size_t useful = most_runs_ > 1 ? most_runs_ - 1 : 0;
  helpers = static_cast<unsigned>(std::min<std::size_t>(helpers, useful));
  helpers_.reserve(helpers);
  try {
    for (unsigned h = 0; h < helpers; ++h) helpers_.emplace_back([this] { helper(); });
  } catch (const std::system_error&) {
    // No thread to be had: the ones started (or the caller alone) look everything up.
  }
}

ParallelLookups::~ParallelLookups() {
  closing_.store(true);
  // A helper waiting for paths wakes only to a changed value.
  published_.fetch_or(kClosing);
  published_.notify_all();
  helpers_.clear();  // joins
}

void ParallelLookups::publish(std::size_t count) {
  published_.store(count, std::memory_order_release);
  published_.notify_all();
}

void ParallelLookups::finish(std::size_t count) {
  count_ = count;
  runs_ = (count + kRun - 1) / kRun;
  published_.store(count | kFinished, std::memory_order_release);
  published_.notify_all();
}

const FileLook& ParallelLookups::at(std::size_t i) {
  const std::size_t wanted = i / kRun;
  while (ready_run_ <= wanted) {
    RunState state = states_[ready_run_].load(std::memory_order_acquire);
    if (state == RunState::Pending) {
      // Rather than wait, take the next run nobody has; wait only when none is left.
      const std::size_t run = next_run_.fetch_add(1);
      if (run < runs_) {
        look_run(run, std::min(count_, (run + 1) * kRun), own_cursor_);
        continue;
      }
      states_[ready_run_].wait(RunState::Pending, std::memory_order_acquire);
      state = states_[ready_run_].load(std::memory_order_acquire);
    }
    if (state == RunState::Abandoned) look_run(ready_run_, std::min(count_, (ready_run_ + 1) * kRun), own_cursor_);
    ++ready_run_;
  }
  return looks_[i];
}

std::size_t ParallelLookups::wait_for_run(std::size_t run) {
  for (;;) {
    if (closing_.load(std::memory_order_relaxed) || stop_.load(std::memory_order_relaxed)) return 0;
    const std::size_t published = published_.load(std::memory_order_acquire);
    const std::size_t count = published & ~(kFinished | kClosing);
    if (count >= (run + 1) * kRun) return (run + 1) * kRun;
    if ((published & kFinished) != 0) return count > run * kRun ? count : 0;
    published_.wait(published, std::memory_order_acquire);
  }
}

void ParallelLookups::helper() {
  FolderCursor cursor(install_dir_);
  for (;;) {
    if (closing_.load(std::memory_order_relaxed) || stop_.load(std::memory_order_relaxed)) return;
    const std::size_t run = next_run_.fetch_add(1);
    const std::size_t end = wait_for_run(run);
    if (end == 0) {
      // Past the list, or stopped before its paths came: the caller looks it up when it needs it.
      if (run < most_runs_) {
        states_[run].store(RunState::Abandoned, std::memory_order_release);
        states_[run].notify_one();
      }
      return;
    }
    try {
      look_run(run, end, cursor);
    } catch (...) {
      // Out of memory for a folder's path, say: the caller looks the run up again itself.
      states_[run].store(RunState::Abandoned, std::memory_order_release);
      states_[run].notify_one();
      return;
    }
  }
}

void ParallelLookups::look_run(std::size_t run, std::size_t end, FolderCursor& cursor) {
  for (std::size_t i = run * kRun; i < end; ++i) looks_[i] = cursor.look(paths_(i));
  states_[run].store(RunState::Done, std::memory_order_release);
  states_[run].notify_one();
}

}  // namespace kestro::gamefiles
