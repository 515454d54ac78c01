/*
 * Checks that a volume has room for a download, and turns the raw counters of running downloads
 * and repairs into percentages, speeds and remaining times that go out as JSON events. For a
 * download, bytes are counted in the shared DownloadHandle first and the pacer is told afterwards;
 * it samples the count under its mutex, works out the speed and hands a finished record to its
 * callback. A repair is read straight from the atomics of its RepairState. The emit functions wrap
 * such records with the game's uid and pass them to the App.
 */
#include "core/gamefiles/progress.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/dispatch/app.hpp"
#include "core/dispatch/events.hpp"
#include "core/gamefiles/version_file.hpp"
#include "core/log/log.hpp"
#include "core/util/folder_fd.hpp"

namespace kestro::gamefiles {

namespace {

// The margin kept free on top of a download, in percent.
constexpr std::uint64_t kFreeSpaceMarginPercent = 10;

// A float turned into a count: truncated, negatives and NaN to 0, too large to the largest.
std::uint64_t saturating_count(double value) noexcept {
  // Written as a negated comparison because NaN fails every ordering test and so also ends here.
  if (!(value > 0)) return 0;
  // The literal is 2^64, the first double past the range; casting it or anything larger to
  // uint64_t would be undefined.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// The target itself when it can be looked at, else its nearest ancestor that can, else the
// working folder (or "." when even that is unknown).
std::filesystem::path free_space_probe(const std::filesystem::path& target) {
  struct stat st {};
  std::filesystem::path p = target;
  // With only "/games" existing, "/games/a/b" is tried, then "/games/a", then "/games", which is
  // returned. A relative path runs down to the empty path and ends the loop; the root is its own
  // parent, hence the break.
  while (!p.empty()) {
    if (::stat(p.c_str(), &st) == 0) return p;
    std::filesystem::path parent = p.parent_path();
    if (parent == p) break;
    p = std::move(parent);
  }
  // Given a null buffer, getcwd allocates the text with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? std::filesystem::path(cwd.get()) : std::filesystem::path(".");
}

}  // namespace

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
  // Compares with the room left above a, which cannot wrap, instead of testing a sum that already
  // may have.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<std::uint64_t> statvfs_free_space(const std::filesystem::path& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize; both are widened
  // first so that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::uint64_t required_free_space(std::uint64_t need) noexcept {
  // For a need of 1,000,000,000 the margin is 100,000,000, and with the minimum the result is
  // 1,204,857,600. The 0.1 is kFreeSpaceMarginPercent as a fraction; that constant only feeds the
  // log text, so the two change together.
  const std::uint64_t margin = saturating_count(static_cast<double>(need) * 0.1);
  return add_saturating(add_saturating(need, margin), kMinimumFreeSpace);
}

Expected<void, DownloadError> ensure_free_space(const std::filesystem::path& target, std::uint64_t need,
                                                const FreeSpaceProvider& free_space,
                                                const std::filesystem::path& named) {
  // The provider gets the probed path, since the target may not have been created yet and statvfs
  // fails on a path that does not exist.
  const std::optional<std::uint64_t> available = free_space(free_space_probe(target));
  if (!available) {
    const std::filesystem::path shown = named.empty() ? util::shown_path(target) : named;
    return unexpected(
        DownloadError::disk_space_check_failed(fmt::format("Failed to get disk space for {}", shown.native())));
  }
  const std::uint64_t required = required_free_space(need);
  // Exactly the required amount is enough.
  if (*available < required) {
    KLOG_WARN(kDownloaderLogTarget,
              "Insufficient disk space for download: need {} bytes (with {}% margin + {} minimum), only {} available",
              required, kFreeSpaceMarginPercent, kMinimumFreeSpace, *available);
    return unexpected(DownloadError::insufficient_disk_space(required, *available));
  }
  KLOG_DEBUG(kDownloaderLogTarget, "Disk space check passed: need {} bytes, {} available", required, *available);
  return {};
}

std::uint64_t download_seconds_left(std::uint64_t total, std::uint64_t downloaded, std::uint64_t speed) noexcept {
  // Also keeps the unsigned subtraction below from wrapping and the division from dividing by
  // zero. With 100 bytes left at 300 bytes per second the quotient is 0, which is raised to 1.
  if (downloaded >= total || speed == 0) return 0;
  // 0 is what the UI reads as "no estimate", so a last fraction of a second still counts as one.
  return std::max<std::uint64_t>((total - downloaded) / speed, 1);
}

// Each counter is loaded on its own, so the figures may come from slightly different moments while
// transfers run; eta and progress are derived from the loaded copies and agree with them.
catalog::DownloadProgress compute_download_progress(const DownloadHandle& download) {
  catalog::DownloadProgress p;
  p.downloaded = download.downloaded_bytes.load();
  p.total = download.total_bytes.load();
  p.speed = download.speed.load();
  p.retry_count = download.retry_count.load();
  if (auto error = download.try_last_attempt_error()) {
    p.last_error = std::move(error->text);
    p.last_error_code = std::move(error->code);
    p.last_error_status = error->http_status;
  }
  p.eta = download_seconds_left(p.total, p.downloaded, p.speed);
  p.progress = p.total != 0 ? static_cast<double>(p.downloaded) / static_cast<double>(p.total) * 100.0 : 0.0;
  return p;
}

void reset_retry_state(DownloadHandle& download) {
  download.retry_count.exchange(0);
  (void)download.try_set_last_error(std::nullopt);
}

void record_retry(DownloadHandle& download, std::string message, const DownloadError& error, std::uint32_t attempt) {
  download.retry_count.exchange(attempt);
  (void)download.try_set_last_error(
      AttemptError{std::move(message), std::string(error.code().name), error.http_status()});
}

bool ProgressThrottle::due(std::chrono::steady_clock::time_point now) {
  // A refused call leaves last_ alone, so the interval runs from the last accepted one: after a
  // send at 0 ms, 60 ms is refused and 110 ms accepted.
  if (now - last_ < kInterval) return false;
  last_ = now;
  return true;
}

DownloadProgressPacer::DownloadProgressPacer(std::shared_ptr<DownloadHandle> download, Emit emit, Clock clock)
    : download_(std::move(download)), emit_(std::move(emit)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  const auto now = clock_();
  last_ = now.time_since_epoch().count();
  // Bytes already counted at this point form the baseline, so they do not inflate the first speed.
  last_downloaded_ = download_->downloaded_bytes.load();
  samples_.emplace_back(now, last_downloaded_);
}

void DownloadProgressPacer::counted() {
  const auto now = clock_();
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(ProgressThrottle::kInterval);
  // Tested on the atomic without the mutex, so that the frequent calls between two events do not
  // contend for it.
  if (now.time_since_epoch().count() - last_.load() < interval.count()) return;
  std::lock_guard lock(mu_);
  // Another transfer may have sent meanwhile.
  if (now.time_since_epoch().count() - last_.load() < interval.count()) return;
  send_locked(now);
}

void DownloadProgressPacer::send() {
  std::lock_guard lock(mu_);
  send_locked(clock_());
}

void DownloadProgressPacer::held() {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  // Has to come before the samples are reset: the send still needs the old window, and it updates
  // last_downloaded_, which becomes the new baseline.
  if (download_->downloaded_bytes.load() != last_downloaded_) send_locked(now);
  // The speed once the download goes on is measured from here, the time paused left out, and its
  // first event comes an interval later, so that it spans more than a first piece.
  samples_.assign(1, {now, last_downloaded_});
  last_ = now.time_since_epoch().count();
}

// The caller holds mu_, which guards samples_ and last_downloaded_.
void DownloadProgressPacer::send_locked(std::chrono::steady_clock::time_point now) {
  DownloadHandle& d = *download_;
  // The count only grows; the guard keeps an event from going back all the same.
  const std::uint64_t downloaded = std::max(d.downloaded_bytes.load(), last_downloaded_);
  last_downloaded_ = downloaded;
  // The oldest sample kept is the last one older than the window, so that the speed always spans it.
  while (samples_.size() > 1 && now - samples_[1].first >= kSpeedWindow) samples_.erase(samples_.begin());
  // With samples 0.1 s apart and now at 3.0 s, the front is the one from 1.0 s; 20 MB counted
  // since then give 10 MB/s. These references into samples_ must not be used after the
  // emplace_back below, which may reallocate.
  const auto& [since, bytes_then] = samples_.front();
  const double secs = std::chrono::duration<double>(now - since).count();
  // Two calls at the same clock reading leave the previous speed in place.
  if (secs > 0) {
    const double speed = static_cast<double>(downloaded - std::min(bytes_then, downloaded)) / secs;
    d.speed.exchange(speed >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                     : static_cast<std::uint64_t>(speed));
  }
  samples_.emplace_back(now, downloaded);
  // Set ahead of the early returns below, so an event held back there still starts a new interval.
  last_ = now.time_since_epoch().count();
  catalog::DownloadProgress p = compute_download_progress(d);
  // The helper loaded the counter again and may have seen more bytes than were sampled, so the
  // sampled count is put back and the values derived from it are redone.
  p.downloaded = downloaded;
  p.eta = download_seconds_left(p.total, p.downloaded, p.speed);
  p.progress = p.total != 0 ? static_cast<double>(p.downloaded) / static_cast<double>(p.total) * 100.0 : 0.0;
  // The page takes 100 % for the download's end: with every byte in, the items may still be placed
  // (or one fail its check), so the figure that says so is the end's own, sent once it is over.
  if (p.total != 0 && p.downloaded >= p.total) return;
  std::lock_guard figures(d.figures_mu);
  // Checked under figures_mu, which stays held through the callback, so a cancel made under that
  // lock cannot fall between the check and the event. The callback also runs with mu_ held and
  // must not call send() or held().
  if (d.cancelled.load()) return;
  if (emit_) emit_(p);
}

std::optional<std::string> CurrentFileSlot::try_get() const {
  std::shared_lock lock(mu_, std::try_to_lock);
  // None therefore means either a busy lock or an empty slot.
  if (!lock.owns_lock()) return std::nullopt;
  return path_;
}

void CurrentFileSlot::try_set(std::optional<std::string> path) {
  std::unique_lock lock(mu_, std::try_to_lock);
  // None clears the slot, though like any update it is dropped when the lock is busy.
  if (lock.owns_lock()) path_ = std::move(path);
}

void CurrentFileSlot::try_set_text(std::string_view path) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (path_) {
    // assign reuses the string's capacity, so it allocates only for a path longer than the buffer
    // can hold.
    path_->assign(path);
  } else {
    path_.emplace(path);
  }
}

std::uint64_t remaining_seconds(double percent, double elapsed_seconds) noexcept {
  if (!(percent > 0) || !(elapsed_seconds > 0.5)) return 0;
  // 25 % after 30 s gives 75 / 25 × 30 = 90 s. A percentage above 100 makes the product negative,
  // which counts as 0.
  return saturating_count((100.0 - percent) / percent * elapsed_seconds);
}

RepairProgress repair_progress_snapshot(const RepairState& state, std::chrono::steady_clock::time_point now) {
  RepairProgress p;
  p.files_repaired = state.files_repaired.load();
  p.total_files = state.total_files.load();
  p.bytes_downloaded = state.bytes_downloaded.load();
  p.total_bytes = state.total_bytes.load();
  p.failures = state.failures.load();
  // Bytes win whenever their total is known, even if file counts are set too: 50 of 200 bytes is
  // 25 %, however many files are done.
  if (p.total_bytes != 0) {
    p.progress = static_cast<double>(p.bytes_downloaded) / static_cast<double>(p.total_bytes) * 100.0;
  } else if (p.total_files != 0) {
    p.progress = static_cast<double>(p.files_repaired) / static_cast<double>(p.total_files) * 100.0;
  }
  p.eta = remaining_seconds(p.progress, std::chrono::duration<double>(now - state.start).count());
  p.current_file = state.current_file.try_get();
  return p;
}

std::string game_event_payload_text(std::string_view game_uid, std::string_view member,
                                    std::string_view compact_record) {
  // nlohmann::json keeps object members in a sorted map, so parsing alone orders the names at
  // every depth. The text must be valid JSON, as parse throws otherwise.
  const nlohmann::json sorted = nlohmann::json::parse(compact_record);
  json::Writer w;
  w.begin_object();
  const auto write_uid = [&] {
    w.key("gameUid");
    w.string_value(game_uid);
  };
  // The outer object is written by hand and needs the same order: "gameUid" goes before "progress"
  // and "result", but would follow a member such as "error".
  const bool uid_first = std::string_view("gameUid") < member;
  if (uid_first) write_uid();
  w.key(member);
  json::Codec<nlohmann::json>::write(w, sorted);
  if (!uid_first) write_uid();
  w.end_object();
  return w.take();
}

void emit_app_event(dispatch::App& app, const dispatch::Event& event, std::string payload) {
  app.emit(event, std::move(payload));
}

// Download, verify and repair progress share the member name "progress"; the event tells them
// apart.
void emit_download_progress(dispatch::App& app, std::string_view game_uid, const catalog::DownloadProgress& progress) {
  emit_app_event(app, dispatch::events::kDownloadProgress, game_event_payload(game_uid, "progress", progress));
}

void emit_verify_progress(dispatch::App& app, std::string_view game_uid, const VerifyProgress& progress) {
  emit_app_event(app, dispatch::events::kVerifyProgress, game_event_payload(game_uid, "progress", progress));
}

void emit_repair_progress(dispatch::App& app, std::string_view game_uid, const RepairProgress& progress) {
  emit_app_event(app, dispatch::events::kRepairProgress, game_event_payload(game_uid, "progress", progress));
}

// The final record travels under "result" instead of "progress".
void emit_repair_complete(dispatch::App& app, std::string_view game_uid, const RepairResult& result) {
  emit_app_event(app, dispatch::events::kRepairComplete, game_event_payload(game_uid, "result", result));
}

}  // namespace kestro::gamefiles
