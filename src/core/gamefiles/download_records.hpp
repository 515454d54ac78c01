#pragma once

// The records of game downloads: the persisted queue entry and its file's root record, the
// verification depth, the shared control record of one running download with its speed limiter,
// and the downloader's error.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/game_use.hpp"
#include "core/dispatch/refusal_codes.hpp"
#include "core/json/codec.hpp"
#include "core/json/ordered_map.hpp"
#include "core/net/http_client.hpp"
#include "core/net/transport.hpp"
#include "core/runtime/async_mutex.hpp"

namespace kestro::gamefiles {

// Milliseconds since the Unix epoch, 0 when the clock reads before 1970.
std::uint64_t now_unix_millis();

// One entry of the download queue. Every member is written, the two optional ones as null; when
// read, those two may be left out of the object form but not of the array form.
struct PersistedDownload {
  std::string game_uid;
  std::string install_path;
  std::string platform;
  std::string version;
  std::uint64_t total_bytes = 0;
  std::uint64_t downloaded_bytes = 0;
  std::vector<std::string> completed_fragments;
  bool is_paused = false;
  std::optional<std::uint64_t> max_speed_bytes;  // bytes per second
  std::uint32_t retry_count = 0;
  std::optional<std::string> last_error;
  std::uint64_t started_at = 0;  // Unix milliseconds
  std::uint64_t updated_at = 0;  // Unix milliseconds
  // The failure's code and the server's status, for the UI's own words; left out of the file
  // while there are none.
  std::optional<std::string> last_error_code;
  std::optional<int> last_error_status;
  // The bytes of the items in place in the install folder: what a start again keeps, while an
  // item under way starts again. None in files of earlier versions.
  std::optional<std::uint64_t> placed_bytes;
  bool operator==(const PersistedDownload&) const = default;
};
constexpr auto json_record(const PersistedDownload*) {
  using R = PersistedDownload;
  return json::record<R>("PersistedDownload", json::field("gameUid", &R::game_uid),
                         json::field("installPath", &R::install_path), json::field("platform", &R::platform),
                         json::field("version", &R::version), json::field("totalBytes", &R::total_bytes),
                         json::field("downloadedBytes", &R::downloaded_bytes),
                         json::field("completedFragments", &R::completed_fragments),
                         json::field("isPaused", &R::is_paused), json::field("maxSpeedBytes", &R::max_speed_bytes),
                         json::field("retryCount", &R::retry_count), json::field("lastError", &R::last_error),
                         json::field("startedAt", &R::started_at), json::field("updatedAt", &R::updated_at),
                         json::field("lastErrorCode", &R::last_error_code).defaulted().omit_null(),
                         json::field("lastErrorStatus", &R::last_error_status).defaulted().omit_null(),
                         json::field("placedBytes", &R::placed_bytes).defaulted().omit_null())
      .write_nulls();
}

// Game uid -> entry, in the order entries were added.
using DownloadQueueMap = json::OrderedMap<PersistedDownload>;

// The root of "download_queue.json".
struct DownloadQueue {
  DownloadQueueMap downloads;
  bool operator==(const DownloadQueue&) const = default;
};
constexpr auto json_record(const DownloadQueue*) {
  using R = DownloadQueue;
  return json::record<R>("DownloadQueue", json::field("downloads", &R::downloads));
}

// A new entry as a download start makes it: nothing downloaded, not paused, no error, both times
// now.
PersistedDownload new_persisted_download(std::string game_uid, std::string install_path, std::string platform,
                                         std::string version, std::optional<std::uint64_t> max_speed_bytes);

// Each fragment listed once, in the order first listed: queue files written by earlier versions
// could list one fragment many times over after repeated resumes.
void drop_repeated_fragments(PersistedDownload& entry);

// The attempts at one object (a fragment, a pack, a repaired file): one request each, with
// growing waits between them. The only retry count of the game files: the HTTP client's own
// retry loop is not used for objects.
inline constexpr std::uint32_t kFragmentMaxAttempts = 5;

class DownloadError;
// What a failed download leaves in its entry: the error's text and code (and the server's status),
// the last attempt's number and the time. The caller also pauses the entry.
void mark_download_failed(PersistedDownload& entry, const DownloadError& error);

// A failure's code as a queue written before the codes took one style holds it ("disk-full"),
// given its name now (DOWNLOAD_DISK_FULL); any other code (or none) is answered as it is.
std::optional<std::string> current_download_error_code(std::optional<std::string> stored);

// How deeply a verification checks: sizes only, or content digests.
enum class VerifyMode { Quick, Deep };
constexpr auto json_enum(const VerifyMode*) {
  return json::enumeration<VerifyMode>("VerifyMode", std::pair{std::string_view("quick"), VerifyMode::Quick},
                                       std::pair{std::string_view("deep"), VerifyMode::Deep});
}
// "Quick" or "Deep", as log lines name them.
std::string_view verify_mode_log_name(VerifyMode mode) noexcept;

// The error of a download; callers and the UI receive its display text.
class DownloadError {
 public:
  enum class Kind {
    Http,
    Io,
    HashMismatch,
    Cancelled,
    Paused,
    AlreadyInProgress,
    NotFound,
    InsufficientDiskSpace,
    DiskSpaceCheckFailed,
    DiskFull,
    GameInUse,
  };

  // The display text of the HTTP client's or the system's error.
  static DownloadError http(std::string client_error_text) { return {Kind::Http, std::move(client_error_text)}; }
  // The HTTP client's error, keeping what the player is told of it: the server's status, or a
  // network that failed.
  static DownloadError http(const net::HttpClientError& error);
  static DownloadError io(std::string io_error_text) { return {Kind::Io, std::move(io_error_text)}; }
  static DownloadError hash_mismatch(std::string_view expected, std::string_view got);
  static DownloadError cancelled() { return {Kind::Cancelled, {}}; }
  static DownloadError paused() { return {Kind::Paused, {}}; }
  static DownloadError already_in_progress() { return {Kind::AlreadyInProgress, {}}; }
  static DownloadError not_found(std::string game_uid) { return {Kind::NotFound, std::move(game_uid)}; }
  static DownloadError insufficient_disk_space(std::uint64_t need, std::uint64_t available);
  static DownloadError disk_space_check_failed(std::string text) {
    return {Kind::DiskSpaceCheckFailed, std::move(text)};
  }
  static DownloadError disk_full(std::string text) { return {Kind::DiskFull, std::move(text)}; }
  // Other work holds the game's folder: "Cannot download {uid} while it is {use}".
  static DownloadError game_in_use(std::string_view game_uid, catalog::GameUse use);

  Kind kind() const noexcept { return kind_; }
  // "HTTP error: {}", "IO error: {}", "Hash mismatch: expected {}, got {}", "Download cancelled",
  // "Download paused", "Download already in progress", "Download not found for game: {}",
  // "Insufficient disk space: need {} bytes, only {} available", "Disk space check failed: {}",
  // "Disk full during download: {}", "Cannot download {} while it is {}".
  std::string display() const;
  // The payload alone ("expected {}, got {}" for a hash mismatch); empty for the kinds without.
  const std::string& detail() const noexcept { return detail_; }
  // The failure's code, which the UI says in the player's language (the display text stays
  // English): DOWNLOAD_HTTP_STATUS (the server answered with `http_status()`), DOWNLOAD_NETWORK,
  // DOWNLOAD_HTTP, DOWNLOAD_IO, DOWNLOAD_HASH_MISMATCH, DOWNLOAD_CANCELLED, DOWNLOAD_PAUSED,
  // DOWNLOAD_IN_PROGRESS, DOWNLOAD_NOT_FOUND, DOWNLOAD_INSUFFICIENT_DISK_SPACE,
  // DOWNLOAD_DISK_SPACE_CHECK_FAILED, DOWNLOAD_DISK_FULL, DOWNLOAD_GAME_IN_USE.
  const dispatch::RefusalCode& code() const noexcept;
  std::optional<int> http_status() const noexcept { return http_status_; }
  // For GameInUse: the work that holds the folder.
  std::optional<catalog::GameUse> in_use() const noexcept { return in_use_; }

 private:
  DownloadError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;  // the payload, already formatted where the text has two places
  bool network_ = false;
  std::optional<int> http_status_;
  std::optional<catalog::GameUse> in_use_;
};

// A failed attempt as the progress tells it: the text, and the failure's code and the server's
// status, which the UI says in the player's language.
struct AttemptError {
  std::string text;
  std::string code;
  std::optional<int> http_status;
  bool operator==(const AttemptError&) const = default;
};

// The token bucket every transfer of one download draws from. Full when made: one second of
// traffic. Its fields change only under `mutex`, which is held for one refill and never across a
// wait.
struct BandwidthLimiter {
  explicit BandwidthLimiter(std::uint64_t bytes_per_second);

  runtime::AsyncMutex mutex;
  double rate;    // bytes per second
  double tokens;  // bytes available now
  std::chrono::steady_clock::time_point last_refill;
};

// The shared control record of one running download: the flags the control commands flip and
// the transfers poll, and the live figures the progress reads. Every figure is read on its own,
// so one reading may combine values of slightly different moments.
class DownloadHandle {
 public:
  // `concurrency` 0 counts as 1; a limiter only for a limit above 0.
  DownloadHandle(std::string game_uid, std::uint64_t concurrency, std::optional<std::uint64_t> speed_limit);
  DownloadHandle(const DownloadHandle&) = delete;
  DownloadHandle& operator=(const DownloadHandle&) = delete;

  const std::string game_uid;
  std::atomic<bool> paused{false};
  std::atomic<bool> cancelled{false};
  std::atomic<std::uint64_t> downloaded_bytes{0};  // every attempt's bytes; only ever increased
  std::atomic<std::uint64_t> total_bytes{0};
  std::atomic<std::uint64_t> speed{0};  // bytes per second
  std::atomic<std::uint32_t> retry_count{0};
  const std::uint64_t concurrency;
  const std::shared_ptr<BandwidthLimiter> limiter;
  // Held while the download's figures are told, and by cancel() while it sets the flag: once
  // cancel() returned, no figure is told any more (the page takes the answer to its cancel for the
  // download's end, while the transfers may still be noticing it).
  std::mutex figures_mu;

  // The last failed attempt, read or replaced only when its lock is free at that moment: a busy
  // lock reads as none and drops the update, so progress never waits for a transfer.
  std::optional<AttemptError> try_last_attempt_error() const;
  std::optional<std::string> try_last_error() const;  // its text
  bool try_set_last_error(std::optional<AttemptError> error);

  // The flags as the control commands change them. Besides the flag, the requests under way are
  // steered at once: a pause or a cancel ends each, whether it still waits for its answer or reads
  // its body (a paused transfer keeps the bytes it took and asks again from there once resumed),
  // so that none waits for its server or its next piece to notice.
  void set_paused(bool value);
  void cancel();

  // A request under way (attached as it is sent), steered by the flags until it is detached; one
  // attached while the download is paused or cancelled is ended at once, and is never sent.
  void attach(std::shared_ptr<const net::TransferSteering> transfer);
  void detach(const net::TransferSteering* transfer);
  // The requests attached and not yet detached.
  std::size_t transfers_under_way() const;

 private:
  mutable std::shared_mutex last_error_mu_;
  std::optional<AttemptError> last_error_;
  // Held while the flags are applied to the transfers and while one is attached, so that none
  // misses a change.
  mutable std::mutex transfers_mu_;
  std::vector<std::shared_ptr<const net::TransferSteering>> transfers_;
};

}  // namespace kestro::gamefiles
