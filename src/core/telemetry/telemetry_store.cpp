/*
 * Keeps one telemetry record in memory and writes it to a small JSON file after changes. Loading
 * yields a path with either the stored snapshot or a fresh one, and that result seeds a
 * TelemetryState whose copies share one Shared block. Both update and try_update end in
 * change_and_save, which runs the callback and writes the whole snapshot before it gives the lock
 * back, so writes made through one state cannot overlap. Failures travel as TelemetryError as far
 * as loading and saving, and are dropped there.
 */
#include "core/telemetry/telemetry_store.hpp"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/persist/atomic_file.hpp"
#include "core/persist/store_file.hpp"
#include "core/settings/app_dirs.hpp"
#include "core/settings/settings_store.hpp"
#include "core/util/error_text.hpp"
#include "core/util/uuid.hpp"

namespace kestro::telemetry {

namespace {

constexpr std::string_view kTelemetryFileName = "telemetry.json";
// Twenty crash reports with deep stack traces stay far below this; anything larger is not ours.
constexpr std::uint64_t kTelemetryFileMaxBytes = 16u * 1024 * 1024;

// Compares b with the room left above a, because a + b itself would wrap. With a two below the
// maximum, b = 2 still adds exactly and b = 3 gives the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string TelemetryError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, util::IoError>) {
          return util::io_error_text(e.text());
        } else if constexpr (std::is_same_v<E, json::Error>) {
          return util::json_error_text(e.text());
        } else if constexpr (std::is_same_v<E, persist::PersistError>) {
          return util::settings_error_text(e.display());
        } else {
          // Reached by whatever the branches above do not name, today Http alone. An alternative
          // added to the variant lands here too, and compiles only if it has a fitting `text`.
          return util::http_error_text(e.text);
        }
      },
      value_);
}

std::string telemetry_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rounds towards the past, so the remainder is never negative, even before 1970: -0.25 s
  // becomes second -1 plus 750 ms, where a plain cast would give second 0 and -250 ms.
  const auto secs = floor<seconds>(when);
  const auto nanos = duration_cast<nanoseconds>(when - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  // 250,000,000 ns gives ".250", 250,500,000 gives ".250500" and 250,500,001 gives all nine
  // digits. Zero padding matters: 5 ms must read ".005".
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) text += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    text += fmt::format(".{:06}", nanos / 1'000);
  } else {
    text += fmt::format(".{:09}", nanos);
  }
  return text + "+00:00";
}

std::string telemetry_now() { return telemetry_time(std::chrono::system_clock::now()); }

Expected<std::filesystem::path, TelemetryError> telemetry_file_path() {
  auto settings = settings::settings_file_path();
  if (!settings) return unexpected(TelemetryError(std::move(settings.error())));
  if (!settings->has_parent_path())
    return unexpected(TelemetryError(util::IoError::with_kind(ENOENT, "Config dir missing")));
  return settings->parent_path() / kTelemetryFileName;
}

TelemetrySnapshot new_telemetry_snapshot() {
  TelemetrySnapshot snapshot;
  snapshot.install_id = util::uuid_v4();
  return snapshot;
}

std::string telemetry_file_text(const TelemetrySnapshot& snapshot) { return json::to_pretty(snapshot); }

Expected<void, TelemetryError> save_telemetry(const std::filesystem::path& path, const TelemetrySnapshot& snapshot) {
  std::string text;
  try {
    text = telemetry_file_text(snapshot);
  } catch (const json::Error& e) {
    // Serialising reports failure by throwing. It is finished before the file is touched, so a
    // failure here leaves the previous file as it was.
    return unexpected(TelemetryError(e));
  }
  // Crash reports may name the user's files: the file is the user's alone, also in the shared
  // temporary folder.
  if (auto written =
          persist::write_store_file(path, text, kTelemetryFileMaxBytes, {.create_parent = true, .private_file = true});
      !written) {
    return unexpected(TelemetryError(std::move(written.error())));
  }
  return {};
}

LoadedTelemetry load_telemetry_snapshot() {
  LoadedTelemetry loaded;
  auto path = telemetry_file_path();
  loaded.path = path ? std::move(*path) : settings::telemetry_fallback_file();
  auto read = persist::read_store<TelemetrySnapshot>(loaded.path, kTelemetryFileMaxBytes);
  // The outer result says whether reading worked, the inner one whether there was a snapshot to
  // read. A missing file therefore ends in a new snapshot with file_unusable still false.
  if (read && *read) {
    loaded.snapshot = std::move(**read);
    return loaded;
  }
  loaded.file_unusable = !read;
  // This install id exists only in memory until the first save; if nothing is saved, the next load
  // makes a different one.
  loaded.snapshot = new_telemetry_snapshot();
  return loaded;
}

struct TelemetryState::Shared {
  std::filesystem::path path;
  // The "telemetry snapshot lock", and the thread that holds it (so the crash paths can tell
  // that waiting for it would never end).
  std::timed_mutex lock;
  // Atomic because try_update reads it without the lock. The default id stands for no thread.
  std::atomic<std::thread::id> owner{};
  TelemetrySnapshot snapshot;
  bool keep_file_aside = false;

  // Runs under the lock.
  void change_and_save(const std::function<bool(TelemetrySnapshot&)>& change) {
    // The caller has already taken the lock, and this function releases it. The owner is stored
    // before `change` runs, so a crash path entered on this thread during the change or the save
    // is turned away by try_update.
    owner.store(std::this_thread::get_id());
    try {
      if (change(snapshot)) {
        if (keep_file_aside) {
          // Cleared first so that this happens once; otherwise the next save would move away the
          // good file written below.
          keep_file_aside = false;
          (void)persist::keep_file_aside(path, "corrupt");
        }
        (void)save_telemetry(path, snapshot);
      }
    } catch (...) {
      // Telemetry never fails its caller; the snapshot keeps whatever the change did.
    }
    // Cleared while the lock is still held. After the unlock, this store could erase the id that
    // the next holder had just written.
    owner.store(std::thread::id{});
    lock.unlock();
  }
};

TelemetryState::TelemetryState(LoadedTelemetry loaded) : shared_(std::make_shared<Shared>()) {
  shared_->path = std::move(loaded.path);
  shared_->snapshot = std::move(loaded.snapshot);
  shared_->keep_file_aside = loaded.file_unusable;
}

// Needs no lock, since the path is not changed after construction. The reference is valid while
// some copy of the state lives.
const std::filesystem::path& TelemetryState::path() const noexcept { return shared_->path; }

TelemetrySnapshot TelemetryState::snapshot() const {
  std::lock_guard hold(shared_->lock);
  return shared_->snapshot;
}

void TelemetryState::update(const std::function<bool(TelemetrySnapshot&)>& change) const {
  // The mutex is not recursive, so `change` must not call update or snapshot on a copy of the same
  // state.
  shared_->lock.lock();
  shared_->change_and_save(change);
}

bool TelemetryState::try_update(const std::function<bool(TelemetrySnapshot&)>& change,
                                std::chrono::milliseconds patience) const {
  // Must come before try_lock_for, which a thread may not call on a timed_mutex it already holds.
  // Reading without the lock is enough, as no other thread stores this thread's id.
  if (shared_->owner.load() == std::this_thread::get_id()) return false;
  if (!shared_->lock.try_lock_for(patience)) return false;
  shared_->change_and_save(change);
  // Says that `change` was run, not that it asked for a save or that the save worked.
  return true;
}

void record_telemetry(const TelemetryState& state, UsageCounter counter, std::uint64_t count) {
  state.update([counter, count](TelemetrySnapshot& snapshot) {
    const std::string now = telemetry_now();
    UsageMetrics& metrics = snapshot.metrics;
    switch (counter) {
      case UsageCounter::Session:
        metrics.session_count = saturating_add(metrics.session_count, count);
        metrics.last_session_at = now;
        break;
      case UsageCounter::GameLaunch:
        metrics.game_launches = saturating_add(metrics.game_launches, count);
        break;
      case UsageCounter::DownloadStarted:
        metrics.downloads_started = saturating_add(metrics.downloads_started, count);
        break;
    }
    metrics.last_event_at = now;
    // Saves on each call, so even a count of 0 stamps the time and rewrites the file.
    return true;
  });
}

void record_usage_metric(const TelemetryState& state, UsageCounter counter, std::uint64_t count) {
  if (!settings::load_settings_or_default().telemetry_preferences.enable_usage_metrics) return;
  record_telemetry(state, counter, count);
}

}  // namespace kestro::telemetry
