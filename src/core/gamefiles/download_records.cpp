/*
 * Supplies the bookkeeping behind game downloads: queue entries are created, cleaned and stamped
 * with failures, errors are turned into text and codes, and a running download is steered. A
 * DownloadError carries a kind and a payload from its factory on, and display() and code() derive
 * everything else from those; mark_download_failed copies the results into the queue entry.
 * DownloadHandle is shared between the control side and the transfers. Its flags are atomics, but
 * the list of open requests has its own mutex, and the flag changes and attach() rely on it so
 * that no request slips past a pause or cancel.
 */
#include "core/gamefiles/download_records.hpp"

#include <fmt/format.h>

#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/util/error_text.hpp"
#include "core/util/time.hpp"

namespace kestro::gamefiles {

std::uint64_t now_unix_millis() {
  const std::int64_t ms = util::unix_now_millis();
  // A plain cast of a negative reading would wrap: -1 would become 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

PersistedDownload new_persisted_download(std::string game_uid, std::string install_path, std::string platform,
                                         std::string version, std::optional<std::uint64_t> max_speed_bytes) {
  PersistedDownload entry;
  entry.game_uid = std::move(game_uid);
  entry.install_path = std::move(install_path);
  entry.platform = std::move(platform);
  entry.version = std::move(version);
  entry.max_speed_bytes = max_speed_bytes;
  // Set to 0 rather than left null, since null marks an entry whose file never recorded the
  // figure.
  entry.placed_bytes = 0;
  entry.started_at = now_unix_millis();
  // Copied rather than read from the clock again, so a new entry has both times exactly equal.
  entry.updated_at = entry.started_at;
  return entry;
}

// Moves each first occurrence into a new list and skips the rest: a, b, a, c becomes a, b, c.
void drop_repeated_fragments(PersistedDownload& entry) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> kept;
  // The reserve is needed for correctness: a reallocation would move the strings, and a short
  // string keeps its characters inside the object, so the views in `seen` would dangle.
  kept.reserve(entry.completed_fragments.size());
  // The views point into `kept`, which never grows past its reserve.
  for (std::string& hash : entry.completed_fragments) {
    if (seen.contains(hash)) continue;
    kept.push_back(std::move(hash));
    // The view is taken from the stored string, because `hash` has been moved from by now.
    seen.insert(kept.back());
  }
  entry.completed_fragments = std::move(kept);
}

void mark_download_failed(PersistedDownload& entry, const DownloadError& error) {
  entry.last_error = error.display();
  entry.last_error_code = std::string(error.code().name);
  // Assigned even when the error has no status, so that one left by an earlier failure does not
  // stay beside the new code.
  entry.last_error_status = error.http_status();
  // Set to the limit of 5 whatever the kind of error, not counted from the attempts made.
  entry.retry_count = kFragmentMaxAttempts;
  entry.updated_at = now_unix_millis();
}

std::string_view verify_mode_log_name(VerifyMode mode) noexcept { return mode == VerifyMode::Quick ? "Quick" : "Deep"; }

DownloadError DownloadError::http(const net::HttpClientError& error) {
  DownloadError made{Kind::Http, error.display()};
  made.http_status_ = error.status();
  // Without a transport cause, or with one of another kind, `network_` stays false and code()
  // falls back to the status or the general HTTP code.
  if (const net::TransportError* cause = error.transport()) {
    using T = net::TransportError::Kind;
    const T kind = cause->kind();
    made.network_ = kind == T::Connect || kind == T::Timeout || kind == T::Tls || kind == T::Body;
  }
  return made;
}

const dispatch::RefusalCode& DownloadError::code() const noexcept {
  namespace codes = dispatch::codes;
  switch (kind_) {
    case Kind::Http:
      // A status wins over the network flag. An error built from text alone has neither and gets
      // kDownloadHttp.
      return http_status_ ? codes::kDownloadHttpStatus : network_ ? codes::kDownloadNetwork : codes::kDownloadHttp;
    case Kind::Io:
      return codes::kDownloadIo;
    case Kind::HashMismatch:
      return codes::kDownloadHashMismatch;
    case Kind::Cancelled:
      return codes::kDownloadCancelled;
    case Kind::Paused:
      return codes::kDownloadPaused;
    case Kind::AlreadyInProgress:
      return codes::kDownloadInProgress;
    case Kind::NotFound:
      return codes::kDownloadNotFound;
    case Kind::InsufficientDiskSpace:
      return codes::kDownloadInsufficientDiskSpace;
    case Kind::DiskSpaceCheckFailed:
      return codes::kDownloadDiskSpaceCheckFailed;
    case Kind::DiskFull:
      return codes::kDownloadDiskFull;
    // Leaves the switch for the return below it, which gives the function a result on every path;
    // a new kind without its own case would also be reported as game in use.
    case Kind::GameInUse:
      break;
  }
  return codes::kDownloadGameInUse;
}

std::optional<std::string> current_download_error_code(std::optional<std::string> stored) {
  if (!stored) return stored;
  namespace codes = dispatch::codes;
  // The names a download's failure had before the codes took one style.
  static constexpr std::pair<std::string_view, const dispatch::RefusalCode&> kEarlierNames[] = {
      {"http-status", codes::kDownloadHttpStatus},
      {"network", codes::kDownloadNetwork},
      {"http", codes::kDownloadHttp},
      {"io", codes::kDownloadIo},
      {"hash-mismatch", codes::kDownloadHashMismatch},
      {"cancelled", codes::kDownloadCancelled},
      {"paused", codes::kDownloadPaused},
      {"already-in-progress", codes::kDownloadInProgress},
      {"not-found", codes::kDownloadNotFound},
      {"insufficient-disk-space", codes::kDownloadInsufficientDiskSpace},
      {"disk-space-check-failed", codes::kDownloadDiskSpaceCheckFailed},
      {"disk-full", codes::kDownloadDiskFull},
      {"game-in-use", codes::kDownloadGameInUse},
  };
  // The match is exact and case-sensitive, and a name not in the table falls through unchanged.
  for (const auto& [earlier, code] : kEarlierNames) {
    if (*stored == earlier) return std::string(code.name);
  }
  return stored;
}

DownloadError DownloadError::hash_mismatch(std::string_view expected, std::string_view got) {
  return {Kind::HashMismatch, fmt::format("expected {}, got {}", expected, got)};
}

DownloadError DownloadError::game_in_use(std::string_view game_uid, catalog::GameUse use) {
  // The payload is the whole sentence here, which is why display() returns it without a prefix.
  DownloadError error{Kind::GameInUse,
                      fmt::format("Cannot download {} while it is {}", game_uid, catalog::game_use_text(use))};
  error.in_use_ = use;
  return error;
}

DownloadError DownloadError::insufficient_disk_space(std::uint64_t need, std::uint64_t available) {
  return {Kind::InsufficientDiskSpace, fmt::format("need {} bytes, only {} available", need, available)};
}

std::string DownloadError::display() const {
  switch (kind_) {
    case Kind::Http:
      return util::http_error_text(detail_);
    case Kind::Io:
      return util::io_error_text(detail_);
    case Kind::HashMismatch:
      return "Hash mismatch: " + detail_;
    case Kind::Cancelled:
      return "Download cancelled";
    case Kind::Paused:
      return "Download paused";
    case Kind::AlreadyInProgress:
      return "Download already in progress";
    case Kind::NotFound:
      return "Download not found for game: " + detail_;
    case Kind::InsufficientDiskSpace:
      return "Insufficient disk space: " + detail_;
    case Kind::DiskSpaceCheckFailed:
      return "Disk space check failed: " + detail_;
    case Kind::GameInUse:
      return detail_;
    case Kind::DiskFull:
      break;
  }
  return "Disk full during download: " + detail_;
}

// `tokens` is initialised from `rate`, which works only while `rate` is declared before it in the
// struct. A limit of 1000000 starts with 1000000 tokens.
BandwidthLimiter::BandwidthLimiter(std::uint64_t bytes_per_second)
    : rate(static_cast<double>(bytes_per_second)), tokens(rate), last_refill(std::chrono::steady_clock::now()) {}

// A missing limit and a limit of 0 both leave `limiter` null, which stands for unlimited speed.
DownloadHandle::DownloadHandle(std::string uid, std::uint64_t concurrency_wanted,
                               std::optional<std::uint64_t> speed_limit)
    : game_uid(std::move(uid)),
      concurrency(concurrency_wanted == 0 ? 1 : concurrency_wanted),
      limiter(speed_limit && *speed_limit > 0 ? std::make_shared<BandwidthLimiter>(*speed_limit) : nullptr) {}

std::optional<AttemptError> DownloadHandle::try_last_attempt_error() const {
  std::shared_lock lock(last_error_mu_, std::try_to_lock);
  // The caller cannot tell a busy lock from no error, since both give nullopt.
  if (!lock.owns_lock()) return std::nullopt;
  return last_error_;
}

std::optional<std::string> DownloadHandle::try_last_error() const {
  auto error = try_last_attempt_error();
  if (!error) return std::nullopt;
  return std::move(error->text);
}

// Passing nullopt clears the stored error. False means the lock was busy and the old value stays.
bool DownloadHandle::try_set_last_error(std::optional<AttemptError> error) {
  std::unique_lock lock(last_error_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  last_error_ = std::move(error);
  return true;
}

void DownloadHandle::set_paused(bool value) {
  // Covers both the store and the loop, so a request being attached either finds the flag set or
  // is already in the list. The mutex is not recursive: nothing that end() runs on this thread may
  // call back into attach() or detach().
  std::lock_guard lock(transfers_mu_);
  paused.store(value);
  if (!value) return;
  // What a transfer keeps through a pause is its place (the bytes it took), not its request: a
  // request held open would still wait for a stalled server after the resume, until the stall
  // limit, and a server may drop it during a long pause anyway. The resume asks again from there.
  for (const auto& transfer : transfers_) transfer->end();
}

void DownloadHandle::cancel() {
  {
    // Released before `transfers_mu_` is taken, so the two locks are never nested here. The flag
    // must be set before the loop: a request attached ahead of the loop is ended by it, and one
    // attached afterwards sees the flag in attach().
    std::lock_guard figures(figures_mu);
    cancelled.exchange(true);
  }
  std::lock_guard lock(transfers_mu_);
  for (const auto& transfer : transfers_) transfer->end();
}

void DownloadHandle::attach(std::shared_ptr<const net::TransferSteering> transfer) {
  std::lock_guard lock(transfers_mu_);
  if (cancelled.load() || paused.load()) transfer->end();
  // Listed even if just ended, so transfers_under_way() counts it until its detach().
  transfers_.push_back(std::move(transfer));
}

void DownloadHandle::detach(const net::TransferSteering* transfer) {
  std::lock_guard lock(transfers_mu_);
  // Matches by address, and a pointer that is not listed changes nothing.
  std::erase_if(transfers_, [transfer](const auto& t) { return t.get() == transfer; });
}

std::size_t DownloadHandle::transfers_under_way() const {
  std::lock_guard lock(transfers_mu_);
  return transfers_.size();
}

}  // namespace kestro::gamefiles
