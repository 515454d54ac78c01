#include "core/gamefiles/download_manager.hpp"

#include <algorithm>

#include "core/catalog/game_move.hpp"
#include "core/dispatch/app.hpp"
#include "core/gamefiles/version_file.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/persist/store_file.hpp"
#include "core/settings/app_dirs.hpp"

namespace kestro::gamefiles {

namespace {

constexpr std::string_view kDownloadQueueFileName = "download_queue.json";
// An entry takes a few hundred bytes: room for far more games than any catalogue holds.
constexpr std::uint64_t kQueueFileMaxBytes = 64ull << 20;

// Moves an unreadable queue file aside; when that fails, saves must leave it alone.
void keep_queue_file_aside(DownloadManager& manager, const std::filesystem::path& path) {
  auto aside = persist::keep_file_aside(path, "unreadable");
  if (aside) {
    KLOG_WARN(kDownloaderLogTarget, "Kept the unreadable file {} aside as {}", path.string(), aside->string());
  } else if (!aside.error().is_not_found()) {
    manager.file_left_alone() = true;
    KLOG_ERROR(kDownloaderLogTarget, "Could not move the unreadable file {} aside ({}); it will not be saved over",
               path.string(), aside.error().text());
  }
}

Expected<std::optional<DownloadQueueMap>, persist::PersistError> read_queue_file(const std::filesystem::path& path) {
  auto read = persist::read_store<DownloadQueue>(path, kQueueFileMaxBytes);
  if (!read) return unexpected(std::move(read.error()));
  if (!*read) return std::optional<DownloadQueueMap>();
  for (auto& [uid, entry] : (*read)->downloads) {
    drop_repeated_fragments(entry);
    entry.last_error_code = current_download_error_code(std::move(entry.last_error_code));
    // No transfer of this process holds the item that was under way: what the download has is
    // what it placed, and that is where it goes on from.
    if (entry.placed_bytes) entry.downloaded_bytes = std::min(entry.downloaded_bytes, *entry.placed_bytes);
  }
  return std::optional<DownloadQueueMap>(std::move((*read)->downloads));
}

}  // namespace

Expected<std::filesystem::path, persist::PersistError> download_queue_path() {
  auto dir = settings::config_dir();
  if (!dir) return unexpected(persist::PersistError::config_dir_not_found());
  return *dir / kDownloadQueueFileName;
}

std::string serialize_download_queue(const DownloadQueueMap& queue) {
  json::Writer w(json::Style::Pretty);
  w.begin_object();
  w.key("downloads");
  json::Codec<DownloadQueueMap>::write(w, queue);
  w.end_object();
  return w.take();
}

Expected<DownloadQueueMap, persist::PersistError> load_queue_file(DownloadManager& manager) {
  auto path = download_queue_path();
  if (!path) return unexpected(path.error());
  auto read = read_queue_file(*path);
  if (!read) {
    keep_queue_file_aside(manager, *path);
    return unexpected(read.error());
  }
  if (!*read) {
    KLOG_DEBUG(kDownloaderLogTarget, "Download queue file not found, starting empty");
    return DownloadQueueMap{};
  }
  KLOG_INFO(kDownloaderLogTarget, "Loaded download queue from {} with {} downloads", path->string(), (*read)->size());
  return std::move(**read);
}

Expected<void, persist::PersistError> load_download_queue_now(DownloadManager& manager) {
  auto loaded = load_queue_file(manager);
  if (!loaded) return unexpected(loaded.error());
  const std::size_t count = loaded->size();
  manager.write_queue([&](DownloadQueueMap& queue) { queue = std::move(*loaded); });
  KLOG_INFO(kDownloaderLogTarget, "Loaded {} persisted downloads from queue", count);
  return {};
}

namespace {

// The queue as it stands, written to `path`; refused while the file is left alone (it could not be
// read at start).
Expected<void, persist::PersistError> write_queue_text(DownloadManager& manager, const std::filesystem::path& path,
                                                       const std::string& text) {
  if (manager.file_left_alone()) {
    return unexpected(persist::PersistError(
        util::IoError::custom(fmt::format("{} could not be read and is left unchanged", path.string()))));
  }
  if (auto written = persist::write_store_file(path, text, kQueueFileMaxBytes); !written) {
    return unexpected(persist::PersistError(written.error()));
  }
  KLOG_DEBUG(kDownloaderLogTarget, "Saved download queue to {}", path.string());
  return {};
}

std::string queue_text(const DownloadManager& manager) {
  return manager.read_queue([](const DownloadQueueMap& queue) { return serialize_download_queue(queue); });
}

}  // namespace

Task<Expected<void, persist::PersistError>> save_download_queue(Runtime& rt, DownloadManager& manager) {
  auto turn = co_await manager.save_mutex().lock();
  auto path = download_queue_path();
  if (!path) co_return unexpected(path.error());
  auto write = [&manager, p = *path, text = queue_text(manager)] { return write_queue_text(manager, p, text); };
  co_return co_await rt.blocking(std::move(write));
}

Task<void> persist_download_queue(Runtime& rt, DownloadManager& manager) {
  if (auto saved = co_await save_download_queue(rt, manager); !saved) {
    KLOG_WARN(kDownloaderLogTarget, "Failed to persist download queue: {}", saved.error().display());
  }
}

void follow_moved_folder(Runtime& rt, DownloadManager& manager, std::string_view game_uid, const std::string& from,
                         const std::string& to) {
  const bool followed = manager.write_queue([&](DownloadQueueMap& queue) {
    auto* entry = queue.find(game_uid);
    if (entry == nullptr || !catalog::names_folder(entry->install_path, from)) return false;
    entry->install_path = to;
    return true;
  });
  if (!followed) return;
  KLOG_INFO(kDownloaderLogTarget, "The saved download of {} now resumes in {}", game_uid, to);
  // Written here, on the move's own thread, so that the entry is on disk before the move's record
  // goes; the runtime is not waited for, which may be stopping under a move that outlasts it. A
  // save under way may have taken the queue before this change and write after it: the save
  // queued behind it writes the queue as it now is.
  if (auto path = download_queue_path()) {
    if (auto saved = write_queue_text(manager, *path, queue_text(manager)); !saved) {
      KLOG_WARN(kDownloaderLogTarget, "Failed to persist download queue: {}", saved.error().display());
    }
  }
  rt.spawn("download queue save", persist_download_queue(rt, manager));
}

Task<Expected<void, std::string>> load_download_queue(Runtime& rt, DownloadManager& manager) {
  auto load = [&manager] { return load_download_queue_now(manager); };
  auto loaded = co_await rt.blocking(std::move(load));
  if (!loaded) co_return unexpected(DownloadError::io(loaded.error().display()).display());
  co_return Expected<void, std::string>{};
}

namespace {

Task<Expected<void, std::string>> load_download_queue_command(DownloadManager& downloads, dispatch::App& app) {
  co_return co_await load_download_queue(app.runtime(), downloads);
}

}  // namespace

void register_download_queue_commands(dispatch::CommandTable& table) {
  table.add(dispatch::task_command("load_download_queue", &load_download_queue_command, dispatch::state("downloads")));
}

}  // namespace kestro::gamefiles
