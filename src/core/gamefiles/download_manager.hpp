#pragma once

// The download manager: the one shared state behind every game download. It knows the downloads
// that run now (their control records) and keeps the persisted queue, mirrored in
// "download_queue.json" in the configuration folder.
//
// Locks: the active downloads and the queue each have their own read-write lock, held for one
// in-memory step only, never across a file write or a wait; whoever needs both takes the active
// downloads first. Saves are serialised: each takes its copy of the queue when its turn comes, so
// the newest queue is what ends on disk.
//
// The file: loaded at start (so the first save of a new process keeps the entries of the last
// one) and again by load_download_queue. A file that exists but cannot be read or parsed is
// renamed aside ("download_queue.json.unreadable-<unix seconds>") before anything is saved over
// it; when even that fails, saves leave it alone for the rest of the run.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/catalog/game_use.hpp"
#include "core/gamefiles/download_records.hpp"
#include "core/gamefiles/game_updater.hpp"
#include "core/persist/persist_error.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/expected.hpp"

namespace kestro::dispatch {
class CommandTable;
}  // namespace kestro::dispatch

namespace kestro::gamefiles {

// A download that has a worker now.
struct ActiveDownload {
  std::shared_ptr<DownloadHandle> handle;
};

class DownloadManager {
 public:
  static constexpr std::string_view kStateName = "DownloadManager";

  explicit DownloadManager(GameUpdater updater) : updater_(std::make_shared<const GameUpdater>(std::move(updater))) {}
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // Shared so that a worker keeps it while it runs.
  const std::shared_ptr<const GameUpdater>& updater() const noexcept { return updater_; }

  template <class F>
  decltype(auto) read_active(F&& f) const {
    std::shared_lock lock(active_mu_);
    return std::forward<F>(f)(std::as_const(active_));
  }
  template <class F>
  decltype(auto) write_active(F&& f) {
    std::unique_lock lock(active_mu_);
    return std::forward<F>(f)(active_);
  }
  template <class F>
  decltype(auto) read_queue(F&& f) const {
    std::shared_lock lock(queue_mu_);
    return std::forward<F>(f)(std::as_const(queue_));
  }
  template <class F>
  decltype(auto) write_queue(F&& f) {
    std::unique_lock lock(queue_mu_);
    return std::forward<F>(f)(queue_);
  }

  // Other work that writes into a game's folder (a repair, a move, an uninstall) and must not run
  // beside its download; and a game that runs or is being launched, which is not repaired.
  // A download start asks these under the lock of the active downloads, and that work claims its
  // game under the same lock (read_active), so the two never both start for one game.
  catalog::GameUseChecks& folder_uses() noexcept { return folder_uses_; }

  // The first wait before an item is tried again (then doubled); tests shorten it.
  std::chrono::milliseconds fragment_retry_base{1000};
  // Called as a download of the game is about to be registered, before its refusals; tests make
  // other work claim the game there.
  std::function<void(std::string_view game_uid)> before_registration;

  runtime::AsyncMutex& save_mutex() noexcept { return save_mu_; }
  // Set when an unreadable queue file could not be moved aside: saves then leave it alone.
  std::atomic<bool>& file_left_alone() noexcept { return file_left_alone_; }

 private:
  std::shared_ptr<const GameUpdater> updater_;
  mutable std::shared_mutex active_mu_;
  std::unordered_map<std::string, ActiveDownload> active_;
  catalog::GameUseChecks folder_uses_;
  mutable std::shared_mutex queue_mu_;
  DownloadQueueMap queue_;
  runtime::AsyncMutex save_mu_;
  std::atomic<bool> file_left_alone_{false};
};

// "download_queue.json" in the configuration folder, or "Config directory not found".
Expected<std::filesystem::path, persist::PersistError> download_queue_path();

// The file's text: pretty, two-space indent, no final line break; "downloads" always an object.
std::string serialize_download_queue(const DownloadQueueMap& queue);

// Reads the file on the calling thread: a missing file is an empty queue (DEBUG "Download queue
// file not found, starting empty"); one that cannot be looked at, read or parsed is an error and
// is moved aside (see the top). Logs INFO "Loaded download queue from {} with {} downloads".
// Does not touch the manager's queue.
Expected<DownloadQueueMap, persist::PersistError> load_queue_file(DownloadManager& manager);

// Replaces the manager's queue with the file's (INFO "Loaded {} persisted downloads from queue");
// on failure the queue stays as it was. For the setup hook, on the calling thread.
Expected<void, persist::PersistError> load_download_queue_now(DownloadManager& manager);

// Writes the whole queue atomically (DEBUG "Saved download queue to {}").
Task<Expected<void, persist::PersistError>> save_download_queue(Runtime& rt, DownloadManager& manager);

// save_download_queue for the commands: a failure is logged at WARN "Failed to persist download
// queue: {}" and the in-memory queue stays; never fails.
Task<void> persist_download_queue(Runtime& rt, DownloadManager& manager);

// A move of a game's folder, once the game is whole at the destination: its saved download, when
// it names the source (`from`, as the move was asked for), names the destination `to` instead, so
// that resuming it goes on where the files now are; the queue is written on the calling thread
// before this returns (a blocking call: the move's thread), and saved once more in turn behind any
// save under way. A failed save is logged; the queue in memory follows anyway.
void follow_moved_folder(Runtime& rt, DownloadManager& manager, std::string_view game_uid, const std::string& from,
                         const std::string& to);

// The command: the file's queue replaces the manager's; a failure answers "IO error: " followed by
// the store error's text.
Task<Expected<void, std::string>> load_download_queue(Runtime& rt, DownloadManager& manager);

// Adds load_download_queue to the launcher's table.
void register_download_queue_commands(dispatch::CommandTable& table);

}  // namespace kestro::gamefiles
