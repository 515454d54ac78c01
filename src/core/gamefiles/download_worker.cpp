#include "core/gamefiles/download_worker.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/activity/activity_event.hpp"
#include "core/activity/activity_store.hpp"
#include "core/catalog/folder_gate.hpp"
#include "core/catalog/game_use.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/dispatch/app.hpp"
#include "core/dispatch/events.hpp"
#include "core/gamefiles/download_manager.hpp"
#include "core/gamefiles/download_plan.hpp"
#include "core/gamefiles/fragment_download.hpp"
#include "core/gamefiles/manifest.hpp"
#include "core/gamefiles/progress.hpp"
#include "core/gamefiles/version_file.hpp"
#include "core/json/codec.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/net/http_client.hpp"
#include "core/util/folder_fd.hpp"
#include "core/util/folder_walk.hpp"
#include "core/util/utf8.hpp"

namespace kestro::gamefiles {

namespace fs = std::filesystem;

// One download's run: its request, its control record and what it placed.
struct DownloadRun {
  DownloadRun(dispatch::App& app, gamefiles::DownloadManager& manager, DownloadRequest request,
              std::shared_ptr<gamefiles::DownloadHandle> handle)
      : app(app), manager(manager), request(std::move(request)), handle(std::move(handle)) {}

  dispatch::App& app;
  gamefiles::DownloadManager& manager;
  DownloadRequest request;
  std::shared_ptr<gamefiles::DownloadHandle> handle;
  // What an earlier run of the same download placed, and whether there was one at all.
  std::unordered_set<std::string> completed;
  bool continues_earlier = false;
  // The fragments the queue entry lists, so that each is listed once, and the bytes of the items
  // in place (where a start again goes on from); used only under the manager's queue lock.
  std::unordered_set<std::string> listed;
  std::uint64_t placed_bytes = 0;

  std::atomic<bool> queue_dirty{false};
  std::atomic<bool> saver_running{false};

  // download-complete is the download's last event: once it is out, no progress follows, even
  // from a transfer that has not noticed the end yet.
  std::mutex events_mu;
  bool ended = false;

  bool records_completion() const { return request.origin != DownloadOrigin::Repair; }
  // The install folder the download holds open, reached whatever became of its name: every read
  // and write of the download goes through it, once the run opened it.
  fs::path install() const { return request.folder->io(); }
};

namespace {

// Items placed are written to the queue file at most this often (and once more at the end). A
// crash in between costs little: a download started again finds the items placed since the last
// save in place by reading and hashing them, and fetches none of them again. The list only spares
// that reading.
constexpr std::chrono::milliseconds kPlacedSaveInterval{1000};
// A queue that takes long to write (a large one, a slow disk) is written less often still: the
// saves then take at most about a twentieth of the time.
constexpr int kSaveTimeShare = 20;

struct DownloadComplete {
  std::string game_uid;
  std::string install_path;
  bool success = false;
  // Left out on success: the error's English text, its code (which the UI says in the player's
  // language) and the server's status where it answered with one.
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::optional<int> http_status;
  // True on a success that needed nothing: the folder held the release already (left out otherwise).
  std::optional<bool> up_to_date;
};
constexpr auto json_record(const DownloadComplete*) {
  using R = DownloadComplete;
  return json::record<R>("DownloadComplete", json::field("gameUid", &R::game_uid),
                         json::field("installPath", &R::install_path), json::field("success", &R::success),
                         json::field("error", &R::error), json::field("errorCode", &R::error_code),
                         json::field("httpStatus", &R::http_status), json::field("upToDate", &R::up_to_date));
}

// The end of a download: a success (`up_to_date`: one that needed nothing), or the error it ended
// with.
void emit_complete(dispatch::App& app, const DownloadRequest& request, const DownloadError* error,
                   bool up_to_date = false) {
  DownloadComplete event{request.game_uid,
                         util::to_valid_utf8(request.install_path.native()),
                         error == nullptr,
                         std::nullopt,
                         std::nullopt,
                         std::nullopt,
                         up_to_date ? std::optional<bool>(true) : std::nullopt};
  if (error) {
    event.error = error->display();
    event.error_code = std::string(error->code().name);
    event.http_status = error->http_status();
  }
  gamefiles::emit_app_event(app, dispatch::events::kDownloadComplete, json::to_compact(event));
}

// ---- content already in place ----

// The SHA-1 of a file as 40 lower-case hex digits; none when it cannot be read.
std::optional<std::string> file_sha1(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr);
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    EVP_DigestUpdate(md.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Every path of the file item is a regular file of the item's size.
bool file_present(const fs::path& install, const gamefiles::DownloadItem& file) {
  for (const std::string& path : file.paths) {
    struct stat st {};
    const fs::path target = install / path;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != file.size) {
      return false;
    }
  }
  return true;
}

// Every path of the file item already holds its content.
bool file_in_place(const fs::path& install, const gamefiles::DownloadItem& file) {
  if (!file_present(install, file)) return false;
  for (const std::string& path : file.paths) {
    if (file_sha1(install / path) != file.hash) return false;
  }
  return true;
}

// `check` holds for the item's file, or for every indexed member of its pack.
template <typename Check>
bool item_passes(const fs::path& install, const gamefiles::DownloadItem& item, const gamefiles::FileIndex& index,
                 Check check) {
  if (!item.is_pack) return check(install, item);
  for (const std::string& member : item.paths) {
    const auto found = index.find(member);
    if (found != index.end() && !check(install, found->second)) return false;
  }
  return true;
}

bool item_in_place(const fs::path& install, const gamefiles::DownloadItem& item, const gamefiles::FileIndex& index) {
  return item_passes(install, item, index, file_in_place);
}

// An item an earlier run placed is trusted without reading it, but only while its files are still
// there: the folder may have been emptied or removed since.
bool placed_item_present(const fs::path& install, const gamefiles::DownloadItem& item,
                         const gamefiles::FileIndex& index) {
  return item_passes(install, item, index, file_present);
}

// ---- the run ----

using Run = DownloadRun;

// Saves the queue while items keep being placed, at most every kPlacedSaveInterval.
Task<void> save_placed_items(std::shared_ptr<Run> run) {
  Runtime& rt = run->app.runtime();
  for (;;) {
    run->queue_dirty = false;
    const auto started = std::chrono::steady_clock::now();
    co_await gamefiles::persist_download_queue(rt, run->manager);
    const auto took = std::chrono::steady_clock::now() - started;
    co_await rt.sleep(std::max<std::chrono::steady_clock::duration>(kPlacedSaveInterval, took * kSaveTimeShare));
    if (run->queue_dirty.load()) continue;
    run->saver_running = false;
    // A mark made after the check above, whose maker saw the saver still running.
    if (!run->queue_dirty.load() || run->saver_running.exchange(true)) break;
  }
}

// Lists the fragment in the queue entry unless it is listed already. Under the queue lock.
void list_placed(Run& run, gamefiles::DownloadQueueMap& queue, std::string hash) {
  auto* entry = queue.find(run.request.game_uid);
  if (!entry || !run.listed.insert(hash).second) return;
  entry->completed_fragments.push_back(std::move(hash));
}

void note_placed(const std::shared_ptr<Run>& run, const gamefiles::DownloadItem& item) {
  run->manager.write_queue([&](gamefiles::DownloadQueueMap& queue) {
    list_placed(*run, queue, item.hash);
    run->placed_bytes += item.size;
    // A run cut off (the launcher closed or killed) is shown after a restart where it stopped; a
    // paused one keeps the figures of its pause (until a restart, which keeps the placed bytes).
    if (auto* entry = queue.find(run->request.game_uid)) {
      entry->placed_bytes = run->placed_bytes;
      if (!entry->is_paused) entry->downloaded_bytes = std::max(entry->downloaded_bytes, run->placed_bytes);
    }
  });
  run->queue_dirty = true;
  if (!run->saver_running.exchange(true))
    run->app.runtime().spawn("save placed download items", save_placed_items(run));
}

catalog::DownloadProgress final_progress(std::uint64_t total) {
  catalog::DownloadProgress p;
  p.progress = 100.0;
  p.downloaded = total;
  p.total = total;
  return p;
}

void finish_figures(gamefiles::DownloadHandle& handle) {
  handle.downloaded_bytes = handle.total_bytes.load();
  handle.speed = 0;
  gamefiles::reset_retry_state(handle);
}

// What the transfer leaves for the end of the run.
struct Transfer {
  Expected<void, DownloadError> outcome;
  std::uint64_t plan_total = 0;  // the whole plan, before items already in place were left out
  // Whether the run needed nothing: the plan was empty and no earlier run of it was cut off (whose
  // completion was never told). Its end is told as a success that needed nothing.
  bool up_to_date = false;
  // The figures of a transfer that succeeded, told once the whole run is over.
  std::uint64_t final_total = 0;
};

// A file without a name in the open install folder; none where the filesystem cannot make one.
util::UniqueFd spool_file(int install) {
  return util::UniqueFd(::openat(install, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
}

DownloadError manifest_transport_error(net::TransportError error) {
  return DownloadError::http(net::HttpClientError::request(std::move(error)));
}

// The release manifest. Its body goes to a file without a name as it arrives and is read from
// there, the pages read given back as the reading moves on: the text of a release of a million
// files (a couple of hundred MiB) is then never held beside its records. Where no such file can
// be made, the body is read in memory. The errors are get_json's either way.
Task<Expected<gamefiles::GameManifest, DownloadError>> fetch_manifest(const Run& run) {
  const gamefiles::GameUpdater& updater = *run.manager.updater();
  const DownloadRequest& r = run.request;
  Runtime& rt = run.app.runtime();
  std::string url = gamefiles::manifest_url(updater.content_root, r.game_uid, r.platform, r.version);
  auto make_spool = [install = r.folder->fd()] { return spool_file(install); };
  auto spool = std::make_shared<util::UniqueFd>(co_await rt.blocking(std::move(make_spool)));
  if (!*spool) {
    auto manifest =
        co_await net::get_json<gamefiles::GameManifest>(updater.http, std::move(url), gamefiles::kManifestMaxBytes);
    if (!manifest) co_return unexpected(DownloadError::http(manifest.error()));
    co_return std::move(*manifest);
  }
  auto response = co_await net::send_with_retry(updater.http, std::move(url));
  if (!response) co_return unexpected(DownloadError::http(response.error()));
  constexpr std::uint64_t kMost = gamefiles::kManifestMaxBytes;
  if (const auto announced = response->content_length(); announced && *announced > kMost) {
    co_return unexpected(manifest_transport_error(net::body_too_large(kMost)));
  }
  std::uint64_t received = 0;
  std::string chunk;
  for (;;) {
    auto more = co_await response->read_chunk(chunk);
    if (!more) co_return unexpected(manifest_transport_error(std::move(more.error())));
    if (!*more) break;
    if (chunk.size() > kMost - received) co_return unexpected(manifest_transport_error(net::body_too_large(kMost)));
    received += chunk.size();
    auto write = [spool, &chunk]() -> int {
      const char* p = chunk.data();
      std::size_t left = chunk.size();
      while (left > 0) {
        const ssize_t n = ::write(spool->get(), p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      return 0;
    };
    if (const int code = co_await rt.blocking(std::move(write)); code != 0) {
      co_return unexpected(DownloadError::io(util::os_error_text(code)));
    }
  }
  net::recycle_body_buffer(std::move(chunk));
  auto read = [spool]() -> Expected<gamefiles::GameManifest, DownloadError> {
    auto mapped = gamefiles::MappedHashFile::map(spool->get());
    if (!mapped) return unexpected(DownloadError::io(mapped.error().text()));
    auto manifest = gamefiles::parse_game_manifest(*mapped);
    if (!manifest) {
      return unexpected(manifest_transport_error(
          net::TransportError(net::TransportError::Kind::Decode, "invalid response: " + manifest.error().text())));
    }
    return std::move(*manifest);
  };
  co_return co_await rt.blocking(std::move(read));
}

Task<gamefiles::GameManifest> local_manifest(Runtime& rt, const Run& run) {
  if (run.request.repair) {
    KLOG_INFO(kDownloaderLogTarget, "Repair mode enabled for {}, ignoring local hashes", run.request.game_uid);
    co_return gamefiles::GameManifest{};
  }
  auto read = [install = run.install()] { return gamefiles::read_hash_file_text(install); };
  auto text = co_await rt.blocking(std::move(read));
  if (!text) {
    KLOG_WARN(kDownloaderLogTarget, "Failed to read local hashes: {}", text.error().text());
    co_return gamefiles::GameManifest{};
  }
  if (!*text) co_return gamefiles::GameManifest{};
  auto parsed = gamefiles::parse_game_manifest(**text);
  if (!parsed) {
    KLOG_WARN(kDownloaderLogTarget, "Failed to parse local hashes: {}", parsed.error().text());
    co_return gamefiles::GameManifest{};
  }
  co_return std::move(*parsed);
}

// Whether the install folder's hash file is the fetched release itself: then nothing is to be
// fetched, told without reading the hash file into a second manifest (a million files would hold
// both at once).
Task<bool> release_installed(Runtime& rt, const Run& run, const gamefiles::GameManifest& remote) {
  if (run.request.repair) co_return false;
  auto compare = [install = run.install(), &remote] {
    auto mapped = gamefiles::MappedHashFile::open(install);
    if (!mapped || !*mapped) return false;
    gamefiles::MappedHashFile& file = **mapped;
    return gamefiles::hash_file_is_release(remote, file.text(),
                                           [&file](std::size_t offset) { file.release_before(offset); });
  };
  co_return co_await rt.blocking(std::move(compare));
}

// An earlier run whose folder was gone (the run made it anew) left nothing to continue: the
// download starts from nothing and its entry no longer lists what was placed there.
void forget_earlier_run_if_folder_gone(Run& run) {
  if (!run.continues_earlier || !run.request.folder->made()) return;
  KLOG_INFO(kDownloaderLogTarget, "The folder of the earlier download of {} is gone, starting from nothing",
            run.request.game_uid);
  run.continues_earlier = false;
  run.completed.clear();
  run.manager.write_queue([&run](gamefiles::DownloadQueueMap& queue) {
    run.listed.clear();
    if (auto* entry = queue.find(run.request.game_uid)) {
      entry->completed_fragments.clear();
    }
  });
}

Task<Transfer> plan_and_transfer(std::shared_ptr<Run> run) {
  Runtime& rt = run->app.runtime();
  const DownloadRequest& r = run->request;
  gamefiles::DownloadHandle& handle = *run->handle;
  Transfer result;
  forget_earlier_run_if_folder_gone(*run);

  KLOG_INFO(kDownloaderLogTarget, "Fetching manifest for {} (platform {}, version {})", r.game_uid, r.platform,
            r.version);
  auto remote = co_await fetch_manifest(*run);
  if (!remote) {
    result.outcome = unexpected(std::move(remote.error()));
    co_return result;
  }
  KLOG_INFO(kDownloaderLogTarget, "Manifest for {} returned {} fragments", r.game_uid, remote->size());
  gamefiles::DownloadPlan plan;
  if (co_await release_installed(rt, *run, *remote)) {
    KLOG_INFO(kDownloaderLogTarget, "Local hashes for {}: the release itself, {} fragments", r.game_uid,
              remote->size());
    plan.manifest = std::move(*remote);
  } else {
    gamefiles::GameManifest local = co_await local_manifest(rt, *run);
    KLOG_INFO(kDownloaderLogTarget, "Local hashes for {}: {} fragments", r.game_uid, local.size());
    plan = gamefiles::compute_download_plan(std::move(*remote), local);
  }
  result.plan_total = plan.total_bytes;
  const bool empty_plan = plan.items.empty();

  // What an earlier run of this download already placed is not fetched again.
  std::uint64_t in_place_bytes = 0;
  if (!empty_plan && run->continues_earlier) {
    auto placed = [run, items = plan.items, index = plan.file_index]() {
      std::vector<bool> in_place(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        const fs::path install = run->install();
        in_place[i] = (run->completed.contains(items[i].hash) && placed_item_present(install, items[i], index)) ||
                      item_in_place(install, items[i], index);
      }
      return in_place;
    };
    const std::vector<bool> in_place = co_await rt.blocking(std::move(placed));
    std::vector<gamefiles::DownloadItem> rest;
    std::vector<std::string> found;
    for (std::size_t i = 0; i < plan.items.size(); ++i) {
      if (!in_place[i]) {
        rest.push_back(std::move(plan.items[i]));
      } else if (!run->completed.contains(plan.items[i].hash)) {
        found.push_back(plan.items[i].hash);
      }
    }
    KLOG_INFO(kDownloaderLogTarget, "Continuing download of {}: {} of {} items already in place", r.game_uid,
              plan.items.size() - rest.size(), plan.items.size());
    plan.items = std::move(rest);
    const std::uint64_t whole = plan.total_bytes;
    plan.total_bytes = 0;
    for (const auto& item : plan.items) plan.total_bytes += item.size;
    // The figures go on from what the earlier run placed, rather than starting again at nothing.
    in_place_bytes = whole > plan.total_bytes ? whole - plan.total_bytes : 0;
    run->manager.write_queue([&](gamefiles::DownloadQueueMap& queue) {
      for (auto& hash : found) list_placed(*run, queue, std::move(hash));
    });
  }

  run->manager.write_queue([&](gamefiles::DownloadQueueMap& queue) {
    run->placed_bytes = in_place_bytes;
    if (auto* entry = queue.find(r.game_uid)) {
      entry->total_bytes = plan.total_bytes + in_place_bytes;
      entry->placed_bytes = in_place_bytes;
    }
  });
  handle.total_bytes = plan.total_bytes + in_place_bytes;
  handle.downloaded_bytes = in_place_bytes;

  // The transfer. The plan is logged once, as it is carried out.
  KLOG_INFO(kDownloaderLogTarget, "Download plan for {}: {} items, {} bytes", r.game_uid, plan.items.size(),
            plan.total_bytes);
  if (empty_plan) {
    KLOG_INFO(kDownloaderLogTarget, "No download items for {}, skipping download", r.game_uid);
    finish_figures(handle);
    result.final_total = plan.total_bytes;
    result.up_to_date = !run->continues_earlier;
    result.outcome = {};
    co_return result;
  }
  if (plan.total_bytes > 0) {
    // Measured at the folder's name, which its message shows.
    auto check = [install = r.install_path, need = plan.total_bytes] {
      return gamefiles::ensure_free_space(install, need);
    };
    if (auto space = co_await rt.blocking(std::move(check)); !space) {
      result.outcome = unexpected(std::move(space.error()));
      co_return result;
    }
  }
  using UnnamedFolder = std::shared_ptr<const gamefiles::UnnamedFileFolder>;
  // The temporary folder is held open and reached through its descriptor: a link planted at its
  // name is removed, not followed, and one swapped in while the download runs leads nowhere.
  struct Folders {
    util::UniqueFd temp;
    UnnamedFolder unnamed;
  };
  auto make_folders = [install = r.folder->fd()]() -> Expected<Folders, DownloadError> {
    auto temp = util::open_folder_beneath(install, gamefiles::kInstallTempFolderName, true);
    if (!temp) return unexpected(DownloadError::io(util::os_error_text(temp.error())));
    auto unnamed = gamefiles::UnnamedFileFolder::open(util::fd_path(temp->get()));
    return Folders{std::move(*temp), std::move(unnamed)};
  };
  auto made = co_await rt.blocking(std::move(make_folders));
  if (!made) {
    result.outcome = unexpected(std::move(made.error()));
    co_return result;
  }
  const auto started = std::chrono::steady_clock::now();

  auto ctx = std::make_shared<gamefiles::FragmentContext>();
  ctx->updater = run->manager.updater();
  ctx->download = run->handle;
  ctx->install_dir = gamefiles::InstallFolder(*r.folder, r.install_path);
  ctx->temp_dir = util::fd_path(made->temp.get());
  ctx->unnamed_files = std::move(made->unnamed);
  ctx->file_index = std::make_shared<const gamefiles::FileIndex>(std::move(plan.file_index));
  ctx->on_progress = [run](const catalog::DownloadProgress& p) {
    std::lock_guard lock(run->events_mu);
    if (!run->ended) gamefiles::emit_download_progress(run->app, run->request.game_uid, p);
  };
  ctx->on_placed = [run](const gamefiles::DownloadItem& item) { note_placed(run, item); };
  ctx->retry_base = run->manager.fragment_retry_base;
  auto transferred = co_await gamefiles::poll_fragment_downloads(rt, ctx, std::move(plan.items));

  // Removed from the open install folder while its name still leads to the folder held open: a
  // link or another folder put at its name meanwhile stays as it is.
  auto remove_temp = [install = r.folder->fd(), temp = made->temp.get(),
                      shown = r.install_path / gamefiles::kInstallTempFolderName] {
    const std::string name(gamefiles::kInstallTempFolderName);
    if (const auto id = util::file_id_of(temp)) (void)util::remove_folder_at(install, name, *id, shown);
  };
  co_await rt.blocking(std::move(remove_temp));
  if (!transferred) {
    KLOG_ERROR(kDownloaderLogTarget, "Download failed for {}: {}", r.game_uid, transferred.error().display());
    result.outcome = std::move(transferred);
    co_return result;
  }
  // Without the hash file the next download could not tell what is installed: a failed write
  // fails the download.
  auto write_hashes = [install = run->install(), manifest = std::move(plan.manifest)] {
    return gamefiles::write_hash_file(install, manifest);
  };
  if (auto written = co_await rt.blocking(std::move(write_hashes)); !written) {
    DownloadError error = DownloadError::io(written.error().text());
    KLOG_WARN(kDownloaderLogTarget, "Failed to write hash file: {}", error.display());
    result.outcome = unexpected(std::move(error));
    co_return result;
  }
  finish_figures(handle);
  result.final_total = handle.total_bytes.load();
  KLOG_INFO(kDownloaderLogTarget, "Download completed for {} in {:.2f}s", r.game_uid,
            std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count());
  result.outcome = {};
  co_return result;
}

Task<void> record_activity(dispatch::App& app, activity::ActivityEvent event) {
  if (auto* activity = app.try_state<activity::ActivityEventsState>()) {
    co_await activity::record_activity_event(app.runtime(), *activity, std::move(event));
  }
}

// Puts what the install folder now holds into the game's record in the catalogue, and tells the
// UI with the list when that changed it, rather than leaving both to the next refresh.
Task<void> record_installation(const Run& run) {
  auto* repo = run.app.try_state<catalog::RepoState>();
  if (!repo) co_return;
  auto read = [dir = run.install()] { return gamefiles::read_installed_release_now(dir); };
  gamefiles::InstalledRelease installed = co_await run.app.runtime().blocking(std::move(read));
  repo->set_game_installation_and_send(
      run.request.game_uid, std::move(installed.version), installed.installed_at,
      [&run](std::string list) { run.app.emit(dispatch::events::kGamesUpdated, std::move(list)); });
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// Opens the folder claimed for the download, made when missing: from here on the download reaches
// it only through this open folder, so a folder renamed away or replaced by a link later is never
// written through (what is written goes on landing in the folder that was opened).
Task<Expected<void, DownloadError>> open_install_folder(const Run& run) {
  catalog::GameFolder& folder = *run.request.folder;
  auto open = [&folder] { return folder.open(true); };
  if (auto opened = co_await run.app.runtime().blocking(std::move(open)); !opened) {
    const std::string shown = util::to_valid_utf8(run.request.install_path.native());
    if (opened.error() == EEXIST && !folder.other_game().empty()) {
      co_return unexpected(
          DownloadError::io(fmt::format("{} is already the folder of {}", shown, folder.other_game())));
    }
    if (opened.error() == ELOOP || opened.error() == ENOTDIR) {
      co_return unexpected(DownloadError::io(
          fmt::format("{} (or a folder above it) was replaced by a link or a file; nothing was written", shown)));
    }
    co_return unexpected(DownloadError::io(util::os_error_text(opened.error())));
  }
  co_return Expected<void, DownloadError>{};
}

Task<void> run_download(std::shared_ptr<Run> run) {
  Runtime& rt = run->app.runtime();
  const DownloadRequest& r = run->request;
  std::optional<std::string> installed;
  Transfer transfer;
  if (auto opened = co_await open_install_folder(*run); !opened) {
    transfer.outcome = unexpected(std::move(opened.error()));
  } else {
    if (run->records_completion()) installed = co_await gamefiles::read_installed_version(rt, run->install());
    try {
      transfer = co_await plan_and_transfer(run);
    } catch (const std::exception& e) {
      transfer.outcome = unexpected(DownloadError::io(e.what()));
    }
  }
  const bool cancelled = !transfer.outcome && transfer.outcome.error().kind() == DownloadError::Kind::Cancelled;

  // The queue entry: gone after success or a cancel, kept as failed otherwise.
  const bool ok = transfer.outcome.has_value();
  run->manager.write_queue([&](gamefiles::DownloadQueueMap& queue) {
    if (ok || cancelled) {
      queue.erase(r.game_uid);
    } else if (auto* entry = queue.find(r.game_uid)) {
      gamefiles::mark_download_failed(*entry, transfer.outcome.error());
      entry->is_paused = true;
      // As a pause leaves them: what the UI shows of the download after a restart.
      entry->downloaded_bytes = run->handle->downloaded_bytes.load();
      entry->total_bytes = run->handle->total_bytes.load();
    }
  });
  if (ok) {
    KLOG_INFO(kDownloaderLogTarget, "Download completed, removed {} from queue", r.game_uid);
    (void)co_await gamefiles::write_version_files(rt, run->install(), r.game_uid, r.platform, r.version);
  } else if (cancelled) {
    KLOG_INFO(kDownloaderLogTarget, "Download cancelled, removed {} from queue", r.game_uid);
  } else {
    KLOG_ERROR(kDownloaderLogTarget, "Download failed for {}: {}", r.game_uid, transfer.outcome.error().display());
  }
  if (auto saved = co_await gamefiles::save_download_queue(rt, run->manager); !saved) {
    KLOG_WARN(kDownloaderLogTarget, "Failed to persist queue after download: {}", saved.error().display());
  }

  if (ok && run->records_completion()) {
    co_await record_activity(run->app,
                             activity::new_download_completed_event(r.game_uid, r.game_name, transfer.plan_total));
    if (installed) {
      const std::string old_version = trimmed(*installed);
      if (!old_version.empty() && old_version != r.version) {
        co_await record_activity(run->app,
                                 activity::new_game_updated_event(r.game_uid, r.game_name, *installed, r.version));
      }
    }
  }

  // The catalogue's record of the game says what is installed now, before the UI hears of the end.
  if (ok) co_await record_installation(*run);

  run->manager.write_active([&](auto& active) { active.erase(r.game_uid); });
  // The UI hears of the end once everything is recorded and the game can be started again (the
  // page takes the progress of 100 for the end already); a failure is told too, a cancel (which
  // the UI asked for) is not.
  std::lock_guard lock(run->events_mu);
  run->ended = true;
  if (ok) gamefiles::emit_download_progress(run->app, r.game_uid, final_progress(transfer.final_total));
  // Whoever waits for the end hears of it, also when nothing was needed.
  if (ok) {
    emit_complete(run->app, r, nullptr, transfer.up_to_date);
  } else if (!cancelled) {
    emit_complete(run->app, r, &transfer.outcome.error());
  }
}

bool same_download(const gamefiles::PersistedDownload& entry, const DownloadRequest& r) {
  return entry.install_path == r.install_path.native() && entry.platform == r.platform && entry.version == r.version;
}

}  // namespace

namespace {

// reserve_download's refusals, under its lock of `active`. A repair is refused while the game
// runs; a download (an update) is not.
template <typename Active>
std::optional<DownloadError> refusal_under_lock(gamefiles::DownloadManager& manager, const Active& active,
                                                const std::string& game_uid, bool repair) {
  if (active.contains(game_uid)) return DownloadError::already_in_progress();
  const auto besides = repair ? std::nullopt : std::optional(catalog::GameUse::Running);
  if (auto held = manager.folder_uses().current_use(game_uid, besides)) {
    return DownloadError::game_in_use(game_uid, *held);
  }
  return std::nullopt;
}

}  // namespace

ReservedDownload::ReservedDownload(ReservedDownload&& other) noexcept
    : run_(std::move(other.run_)), replaced_(std::move(other.replaced_)) {}

ReservedDownload::ReservedDownload(std::shared_ptr<DownloadRun> run, std::optional<PersistedDownload> replaced)
    : run_(std::move(run)), replaced_(std::move(replaced)) {}

ReservedDownload::~ReservedDownload() {
  if (!run_) return;
  gamefiles::DownloadManager& manager = run_->manager;
  const std::string& uid = run_->request.game_uid;
  manager.write_active([&](auto& active) {
    const auto it = active.find(uid);
    if (it == active.end() || it->second.handle != run_->handle) return;
    active.erase(it);
    // What the queue held for the game before, unless the player cancelled meanwhile (which took
    // the game off the queue).
    manager.write_queue([&](gamefiles::DownloadQueueMap& queue) {
      if (replaced_ && !run_->handle->cancelled.load()) {
        queue.insert_or_assign(uid, std::move(*replaced_));
      } else {
        queue.erase(uid);
      }
    });
  });
}

Expected<ReservedDownload, DownloadError> reserve_download(dispatch::App& app, gamefiles::DownloadManager& manager,
                                                           DownloadRequest request) {
  if (manager.before_registration) manager.before_registration(request.game_uid);
  std::shared_ptr<Run> run;
  std::optional<gamefiles::PersistedDownload> replaced;
  std::optional<DownloadError> refused;
  manager.write_active([&](auto& active) {
    refused = refusal_under_lock(manager, active, request.game_uid, request.repair);
    if (refused) return;
    auto handle =
        std::make_shared<gamefiles::DownloadHandle>(request.game_uid, request.concurrency, request.speed_limit);
    run = std::make_shared<Run>(app, manager, request, handle);
    manager.write_queue([&](gamefiles::DownloadQueueMap& queue) {
      gamefiles::PersistedDownload entry = gamefiles::new_persisted_download(
          request.game_uid, request.install_path.native(), request.platform, request.version, request.speed_limit);
      if (const auto* earlier = queue.find(request.game_uid)) {
        replaced = *earlier;
        if (same_download(*earlier, request)) {
          run->continues_earlier = true;
          run->completed.insert(earlier->completed_fragments.begin(), earlier->completed_fragments.end());
          for (const std::string& hash : earlier->completed_fragments) {
            if (run->listed.insert(hash).second) entry.completed_fragments.push_back(hash);
          }
        }
      }
      queue.insert_or_assign(request.game_uid, std::move(entry));
    });
    active.emplace(request.game_uid, gamefiles::ActiveDownload{std::move(handle)});
  });
  if (refused) return unexpected(std::move(*refused));
  return ReservedDownload(std::move(run), std::move(replaced));
}

Task<void> start_reserved_download(ReservedDownload reserved) {
  std::shared_ptr<Run> run = std::move(reserved.run_);
  dispatch::App& app = run->app;
  co_await gamefiles::persist_download_queue(app.runtime(), run->manager);
  // Recorded before the worker starts, so that it always comes before the completion.
  if (run->request.origin == DownloadOrigin::New) {
    co_await record_activity(app, activity::new_download_started_event(run->request.game_uid, run->request.game_name));
  }
  const std::string name = "download " + run->request.game_uid;
  app.runtime().spawn(name, run_download(std::move(run)));
}

}  // namespace kestro::gamefiles
