#pragma once

// Looking up the listed files of an install folder: what stands at each path (its kind and length,
// or why nothing can be seen there), as the verifier's checks need it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestro::gamefiles {

// What a look-up of one path found.
struct FileLook {
  int error = 0;  // the errno of the look-up, 0 when something is there
  bool regular = false;
  std::uint64_t size = 0;
};

// Looks up paths relative to the install folder with the folder of the last one held open: the
// files of one folder are listed together, so most cost one call that walks no path, as a folder
// walk's do. Names resolve as under the install folder's path (links followed).
class FolderCursor {
 public:
  explicit FolderCursor(const std::filesystem::path& install_dir) : install_dir_(install_dir) {}
  FolderCursor(const FolderCursor&) = delete;
  FolderCursor& operator=(const FolderCursor&) = delete;
  ~FolderCursor();

  FileLook look(std::string_view relative_path);

 private:
  void enter(std::string_view folder);

  const std::filesystem::path& install_dir_;
  bool open_ = false;
  std::string folder_path_;
  int folder_ = -1;
  int folder_error_ = 0;
  std::string name_;
};

// Looks up a list of paths on a few threads at once while the caller takes the answers in list
// order. The threads take runs of neighbouring paths in list order, so each keeps its folders
// open as a single walker would; the caller looks up a run itself whenever the one it needs is
// not ready, so it never idles while paths are left. Answers are what a FolderCursor walking the
// list alone gives, each path looked up once.
//
// The list may still be growing when the lookups start (its reader publishes how many paths are
// final): the threads then look up what is there while the rest is read.
class ParallelLookups {
 public:
  // `paths(i)` is the i-th path, read only once published; there are at most `capacity`.
  // `install_dir` must outlive the lookups. `stop` (a cancel) makes the helper threads end
  // early; answers are still given on demand.
  ParallelLookups(const std::filesystem::path& install_dir, std::size_t capacity,
                  std::function<std::string_view(std::size_t)> paths, const std::atomic<bool>& stop,
                  unsigned helpers = default_helpers());
  ParallelLookups(const ParallelLookups&) = delete;
  ParallelLookups& operator=(const ParallelLookups&) = delete;
  // Waits for the helper threads, which finish at most the run each is on.
  ~ParallelLookups();

  // The first `count` paths are final (`count` only grows, up to the capacity).
  void publish(std::size_t count);
  // The list is complete with `count` paths; answers may be taken from now on.
  void finish(std::size_t count);

  // What stands at path `i` of the finished list; the answers are taken with `i` going up from 0.
  const FileLook& at(std::size_t i);

  // Paths per run: small enough to spread a folder's worth over the threads, large enough that
  // taking a run costs nothing next to its look-ups.
  static constexpr std::size_t kRun = 128;
  // Threads besides the caller's: the kernel's path walk of separate names scales about
  // linearly to here; more would take cores from the rest of the launcher.
  static unsigned default_helpers();

 private:
  enum class RunState : std::uint8_t { Pending, Done, Abandoned };
  // In `published_` beside the count: the list is complete; the lookups are closing.
  static constexpr std::size_t kFinished = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);
  static constexpr std::size_t kClosing = kFinished >> 1;

  void helper();
  // The end of `run` once its paths are all published, or 0 when it lies past the finished list
  // or the lookups are closing.
  std::size_t wait_for_run(std::size_t run);
  void look_run(std::size_t run, std::size_t end, FolderCursor& cursor);

  const std::filesystem::path& install_dir_;
  const std::function<std::string_view(std::size_t)> paths_;
  const std::atomic<bool>& stop_;
  const std::size_t most_runs_;
  std::vector<FileLook> looks_;
  std::unique_ptr<std::atomic<RunState>[]> states_;
  std::atomic<std::size_t> published_{0};
  std::atomic<std::size_t> next_run_{0};
  std::atomic<bool> closing_{false};
  std::size_t count_ = 0;  // once finished
  std::size_t runs_ = 0;   // once finished
  FolderCursor own_cursor_;
  std::size_t ready_run_ = 0;  // runs before this one were seen done by the caller
  std::vector<std::jthread> helpers_;
};

}  // namespace kestro::gamefiles
