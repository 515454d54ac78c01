#pragma once

// What the download, verify and repair paths share around their transfers: the free-space guard,
// the retry bookkeeping of a running download, and the progress and result records the UI sees,
// with the events that carry them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/download_progress.hpp"
#include "core/gamefiles/download_records.hpp"
#include "core/json/codec.hpp"
#include "core/json/json.hpp"
#include "core/util/expected.hpp"

namespace kestro::dispatch {
class App;
class Event;
}  // namespace kestro::dispatch

namespace kestro::gamefiles {

// A sum of byte counts: a + b, or the largest count when that would overflow.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept;

// ---- free space ----

// Bytes free to the calling user on the volume of an existing folder; none when the system cannot
// tell. The default asks statvfs; tests put a fixed answer in its place.
using FreeSpaceProvider = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;
std::optional<std::uint64_t> statvfs_free_space(const std::filesystem::path& folder);

// Always kept free besides the 10 % margin.
inline constexpr std::uint64_t kMinimumFreeSpace = 104857600;

// What a download of `need` bytes asks to be free: need + 10 % + 100 MiB, saturating.
std::uint64_t required_free_space(std::uint64_t need) noexcept;

// Checks that the volume of `target` (or of its nearest existing ancestor, else of the working
// folder) has the space required_free_space(need) asks for. InsufficientDiskSpace (required,
// available) when it has not; DiskSpaceCheckFailed "Failed to get disk space for {}" when the
// volume cannot be asked, naming `named` when given (the folder the player chose, where `target`
// is reached through an open folder inside it), else `target` as texts show it (shown_path).
Expected<void, DownloadError> ensure_free_space(const std::filesystem::path& target, std::uint64_t need,
                                                const FreeSpaceProvider& free_space = statvfs_free_space,
                                                const std::filesystem::path& named = {});

// ---- a running download's figures ----

// Whole seconds until `total` at `speed`, at least 1 while something remains; 0 when nothing
// remains or the speed is unknown (0), which is the one value that means "no estimate".
std::uint64_t download_seconds_left(std::uint64_t total, std::uint64_t downloaded, std::uint64_t speed) noexcept;

// progress = downloaded / total × 100 (0 for total 0, not clamped); eta = download_seconds_left;
// lastError only when its lock is free at once.
catalog::DownloadProgress compute_download_progress(const DownloadHandle& download);

// After a successful item: no retry and no error text (the text only when its lock is free).
void reset_retry_state(DownloadHandle& download);
// After a failed attempt: its number, text and failure (the text only when its lock is free).
void record_retry(DownloadHandle& download, std::string message, const DownloadError& error, std::uint32_t attempt);

// At most one progress event per producer every 100 ms; the final event is sent regardless.
// (A download's transfers share one: DownloadProgressPacer.)
class ProgressThrottle {
 public:
  static constexpr std::chrono::milliseconds kInterval{100};
  explicit ProgressThrottle(std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now())
      : last_(last) {}
  // True, and counts as sent, when at least the interval has passed since the last event.
  bool due(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::chrono::steady_clock::time_point last_;
};

// The progress events of one download: one throttle for all its transfers, so that while bytes
// keep coming an event goes out every 100 ms or so, however small its items are and however many
// run at once. Each event carries every byte counted so far, and none goes back: events are made
// and sent one at a time. The speed is the whole download's, over the last two seconds. Nothing
// is sent once the download is cancelled.
class DownloadProgressPacer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Emit = std::function<void(const catalog::DownloadProgress&)>;

  DownloadProgressPacer(std::shared_ptr<DownloadHandle> download, Emit emit, Clock clock = {});
  DownloadProgressPacer(const DownloadProgressPacer&) = delete;
  DownloadProgressPacer& operator=(const DownloadProgressPacer&) = delete;

  // After bytes were counted: an event when the interval has passed since the last one.
  void counted();
  // An event now, whatever the time (after a failed attempt).
  void send();
  // While the download is paused (called every interval or so): an event when bytes were counted
  // since the last one, whatever the time, so that the figures kept through the pause are where
  // its transfers stopped. The time paused does not count in the speed after it.
  void held();

 private:
  void send_locked(std::chrono::steady_clock::time_point now);

  static constexpr std::chrono::seconds kSpeedWindow{2};
  std::shared_ptr<DownloadHandle> download_;
  Emit emit_;
  Clock clock_;
  std::atomic<std::chrono::steady_clock::rep> last_{0};  // the last event's time, as ticks
  std::mutex mu_;
  // (time, bytes counted) at each event of the window, oldest first, and where the download began.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
  std::uint64_t last_downloaded_ = 0;
};

// ---- verification and repair records ----

struct VerifyProgress {
  VerifyMode mode = VerifyMode::Quick;
  double progress = 0;  // percent; written as null when not finite
  std::uint64_t files_verified = 0;
  std::uint64_t total_files = 0;
  std::uint64_t bytes_verified = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t eta = 0;  // seconds
  std::optional<std::string> current_file;
  std::uint64_t issues_found = 0;
  bool operator==(const VerifyProgress&) const = default;
};
constexpr auto json_record(const VerifyProgress*) {
  using R = VerifyProgress;
  return json::record<R>("VerifyProgress", json::field("mode", &R::mode), json::field("progress", &R::progress),
                         json::field("filesVerified", &R::files_verified), json::field("totalFiles", &R::total_files),
                         json::field("bytesVerified", &R::bytes_verified), json::field("totalBytes", &R::total_bytes),
                         json::field("eta", &R::eta), json::field("currentFile", &R::current_file),
                         json::field("issuesFound", &R::issues_found))
      .write_nulls();
}

struct RepairProgress {
  double progress = 0;  // percent; written as null when not finite
  std::uint64_t files_repaired = 0;
  std::uint64_t total_files = 0;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t eta = 0;  // seconds
  std::optional<std::string> current_file;
  std::uint64_t failures = 0;
  bool operator==(const RepairProgress&) const = default;
};
constexpr auto json_record(const RepairProgress*) {
  using R = RepairProgress;
  return json::record<R>("RepairProgress", json::field("progress", &R::progress),
                         json::field("filesRepaired", &R::files_repaired), json::field("totalFiles", &R::total_files),
                         json::field("bytesDownloaded", &R::bytes_downloaded),
                         json::field("totalBytes", &R::total_bytes), json::field("eta", &R::eta),
                         json::field("currentFile", &R::current_file), json::field("failures", &R::failures))
      .write_nulls();
}

struct FileRepairResult {
  std::string path;
  std::string expected_hash;
  bool success = false;
  std::optional<std::string> error;  // null when the file was repaired
  std::uint32_t retry_count = 0;
  bool operator==(const FileRepairResult&) const = default;
};
constexpr auto json_record(const FileRepairResult*) {
  using R = FileRepairResult;
  return json::record<R>("FileRepairResult", json::field("path", &R::path),
                         json::field("expectedHash", &R::expected_hash), json::field("success", &R::success),
                         json::field("error", &R::error), json::field("retryCount", &R::retry_count))
      .write_nulls();
}

struct RepairResult {
  std::string game_uid;
  bool success = false;  // nothing failed
  std::uint64_t total_files = 0;
  std::uint64_t repaired = 0;
  std::uint64_t failed = 0;
  std::uint64_t bytes_downloaded = 0;
  std::vector<FileRepairResult> results;  // in request order
  std::uint64_t duration_ms = 0;
  bool operator==(const RepairResult&) const = default;
};
constexpr auto json_record(const RepairResult*) {
  using R = RepairResult;
  return json::record<R>("RepairResult", json::field("gameUid", &R::game_uid), json::field("success", &R::success),
                         json::field("totalFiles", &R::total_files), json::field("repaired", &R::repaired),
                         json::field("failed", &R::failed), json::field("bytesDownloaded", &R::bytes_downloaded),
                         json::field("results", &R::results), json::field("durationMs", &R::duration_ms));
}

// The relative path a long run is working on, written and read only when its lock is free at that
// moment: a busy lock reads as none and drops the update, so neither the run nor a progress read
// ever waits for the other.
class CurrentFileSlot {
 public:
  std::optional<std::string> try_get() const;
  void try_set(std::optional<std::string> path);
  // The same, into the text the slot holds already: a run that names each of many files in turn
  // allocates nothing per file.
  void try_set_text(std::string_view path);

 private:
  mutable std::shared_mutex mu_;
  std::optional<std::string> path_;
};

// The live record of one repair: atomics read without a lock, the current file in its slot.
class RepairState {
 public:
  explicit RepairState(std::string game_uid,
                       std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now())
      : game_uid(std::move(game_uid)), start(start) {}
  RepairState(const RepairState&) = delete;
  RepairState& operator=(const RepairState&) = delete;

  const std::string game_uid;
  const std::chrono::steady_clock::time_point start;
  std::atomic<bool> cancelled{false};
  std::atomic<std::uint64_t> files_repaired{0};
  std::atomic<std::uint64_t> total_files{0};
  std::atomic<std::uint64_t> bytes_downloaded{0};
  std::atomic<std::uint64_t> total_bytes{0};
  std::atomic<std::uint64_t> failures{0};
  CurrentFileSlot current_file;
};

// Seconds left of a piece of work `percent` done after `elapsed_seconds`: (100 − p) / p × elapsed,
// truncated (and saturated); 0 while nothing is done or within the first half second.
std::uint64_t remaining_seconds(double percent, double elapsed_seconds) noexcept;

// progress by bytes, else by files, else 0; eta as remaining_seconds from the state's start.
RepairProgress repair_progress_snapshot(const RepairState& state,
                                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// ---- events ----

// {"gameUid": uid, "<member>": record} with the members of every object in byte order of their
// names, as the game-file events are sent.
template <class T>
std::string game_event_payload(std::string_view game_uid, std::string_view member, const T& record);
std::string game_event_payload_text(std::string_view game_uid, std::string_view member,
                                    std::string_view compact_record);

template <class T>
std::string game_event_payload(std::string_view game_uid, std::string_view member, const T& record) {
  return game_event_payload_text(game_uid, member, json::to_compact(record));
}

// Sends an event to the UI; a failure to deliver is not reported.
void emit_app_event(dispatch::App& app, const dispatch::Event& event, std::string payload);

void emit_download_progress(dispatch::App& app, std::string_view game_uid, const catalog::DownloadProgress& progress);
void emit_verify_progress(dispatch::App& app, std::string_view game_uid, const VerifyProgress& progress);
void emit_repair_progress(dispatch::App& app, std::string_view game_uid, const RepairProgress& progress);
void emit_repair_complete(dispatch::App& app, std::string_view game_uid, const RepairResult& result);

}  // namespace kestro::gamefiles
