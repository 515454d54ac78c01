/*
 * Reads and writes the settings file, keeping one mutex around the steps that must not interleave.
 * A save passes through save_locked, which turns the record into text, moves an unusable old file
 * aside and then writes. Changes reload the record under that same mutex, so they build on what is
 * on disk and not on a copy in memory. The coroutine versions hand the same work to a blocking
 * thread through Runtime. Start-up has its own read, which falls back to the defaults and reports
 * an unreadable file as a notice that can be taken once.
 */
#include "core/settings/settings_store.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/persist/store_file.hpp"
#include "core/settings/app_dirs.hpp"

namespace kestro::settings {

namespace {

// The pretty record with a few hundred install locations and pinned games stays far below this.
constexpr std::uint64_t kSettingsFileMaxBytes = 4ull << 20;

// Not recursive: a change or prepare callback runs with this mutex held, so calling a save or
// modify function of this file from inside one would lock it twice on the same thread.
std::mutex& settings_lock() {
  static std::mutex m;
  return m;
}

constexpr std::string_view kAsideTag = "unreadable";

// The file's record; none when there is no file.
Expected<std::optional<Settings>, persist::PersistError> read_file(const std::filesystem::path& path) {
  // Two layers come back: the outer one is a read error, the inner one is empty when there is no
  // file, hence the double dereference below.
  auto text = persist::read_store_text(path, kSettingsFileMaxBytes);
  if (!text) return unexpected(std::move(text.error()));
  if (!*text) return std::optional<Settings>();
  // Settings have a parser of their own: missing keys take their defaults.
  auto settings = parse_settings_json(**text);
  if (!settings) return unexpected(persist::PersistError(settings.error()));
  return std::optional<Settings>(std::move(*settings));
}

// Takes no lock itself, which lets modify_settings_blocking call it while holding the mutex. A
// missing file is no error: it gives the defaults and writes nothing.
Expected<Settings, persist::PersistError> load(bool logged) {
  auto path = settings_file_path();
  if (!path) return unexpected(path.error());
  auto read = read_file(*path);
  if (!read) return unexpected(std::move(read.error()));
  if (!*read) {
    if (logged) KLOG_INFO(kSettingsLogTarget, "Settings file not found, using defaults");
    return settings_default();
  }
  if (logged) KLOG_INFO(kSettingsLogTarget, "Loaded settings from {}", path->string());
  return std::move(**read);
}

// A file that cannot be used is moved aside before a save replaces it, so that what the user had
// is kept; one that cannot be moved either is not saved over. Nor is one that could not be read
// this time (too many open files, say): it may be good, and the write would likely fail as well,
// leaving no settings file at all once it had been moved.
Expected<void, persist::PersistError> keep_unusable_file(const std::filesystem::path& path) {
  // A full read and parse, so a file with broken JSON counts as unusable too; a good or absent
  // file ends here with nothing moved.
  auto read = read_file(path);
  if (read) return {};
  if (!read.error().is_unusable_file()) {
    return unexpected(persist::PersistError(util::IoError::custom(
        fmt::format("{} could not be read ({}); it is left unchanged", path.string(), read.error().display()))));
  }
  std::optional<std::filesystem::path> kept;
  std::optional<util::IoError> aside_error;
  persist::note_kept_aside(kept, aside_error, path, kAsideTag);
  if (aside_error) {
    return unexpected(persist::PersistError(
        util::IoError::custom(fmt::format("{} could not be read ({}) nor moved aside ({}); it is left unchanged",
                                          path.string(), read.error().display(), aside_error->text()))));
  }
  if (kept) {
    KLOG_WARN(kSettingsLogTarget, "Kept the unreadable settings file {} aside as {} ({})", path.string(),
              kept->string(), read.error().display());
  }
  return {};
}

// The caller holds the settings lock.
Expected<void, persist::PersistError> save_locked(const Settings& settings) {
  auto path = settings_file_path();
  if (!path) return unexpected(path.error());
  if (path->has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return unexpected(persist::PersistError(util::IoError::from_errno(ec.value())));
  }
  // Made before the old file is touched: a path that is not valid UTF-8 fails here, with the
  // existing file still in its place.
  auto text = settings_to_pretty_json(settings);
  if (!text) return unexpected(persist::PersistError(text.error()));
  if (auto kept = keep_unusable_file(*path); !kept) return kept;
  if (auto written = persist::write_store_file(*path, *text, kSettingsFileMaxBytes); !written)
    return unexpected(persist::PersistError(written.error()));
  KLOG_INFO(kSettingsLogTarget, "Saved settings to {}", path->string());
  return {};
}

}  // namespace

Expected<std::filesystem::path, persist::PersistError> settings_file_path() {
  auto dir = config_dir();
  if (!dir) return unexpected(persist::PersistError::config_dir_not_found());
  return *dir / "settings.json";
}

Expected<Settings, persist::PersistError> load_settings_blocking() { return load(true); }

Task<Expected<Settings, persist::PersistError>> load_settings(Runtime& rt) {
  co_return co_await rt.blocking([] { return load(true); });
}

// Has no error result: without a config folder, or without a file, the defaults come back with no
// notice. The mutex covers both the read and the move aside, so a save cannot slip a new file in
// between them.
SettingsAtStart load_settings_at_start() {
  SettingsAtStart out{settings_default(), std::nullopt};
  auto path = settings_file_path();
  if (!path) return out;
  std::lock_guard guard(settings_lock());
  auto read = read_file(*path);
  if (read) {
    if (*read) out.settings = std::move(**read);
    return out;
  }
  SettingsNotice notice{path->string(), read.error().display(), std::nullopt, std::nullopt};
  std::optional<std::filesystem::path> kept;
  std::optional<util::IoError> aside_error;
  persist::note_kept_aside(kept, aside_error, *path, kAsideTag);
  if (!kept && !aside_error) return out;  // it vanished meanwhile: nothing is lost
  if (kept) notice.kept_as = kept->string();
  if (aside_error) notice.aside_error = aside_error->text();
  out.notice = std::move(notice);
  return out;
}

void log_settings_notice(const SettingsNotice& notice) {
  if (notice.kept_as) {
    KLOG_WARN(kSettingsLogTarget,
              "The settings file {} could not be read ({}); it was kept aside as {} and the launcher started with "
              "the default settings",
              notice.file, notice.reason, *notice.kept_as);
  } else {
    KLOG_ERROR(kSettingsLogTarget,
               "The settings file {} could not be read ({}) nor moved aside ({}); the launcher started with the "
               "default settings and will not save over it",
               notice.file, notice.reason, notice.aside_error.value_or(""));
  }
}

// The exchange empties the slot under its lock, so of two simultaneous calls just one gets the
// notice.
std::optional<SettingsNotice> SettingsNoticeState::take() {
  std::lock_guard lock(held_->mu);
  return std::exchange(held_->notice, std::nullopt);
}

// The caller cannot tell a failed read from real defaults, so the result is no base for a change;
// modify_settings_blocking returns the error instead.
Settings load_settings_or_default() {
  auto settings = load(false);
  return settings ? std::move(*settings) : settings_default();
}

Expected<void, persist::PersistError> save_settings_blocking(const Settings& settings) {
  std::lock_guard guard(settings_lock());
  return save_locked(settings);
}

Task<Expected<void, persist::PersistError>> save_settings(Runtime& rt, Settings settings) {
  // Capturing by reference works because the parameter lives in the coroutine frame, which lasts
  // until the awaited work is done.
  co_return co_await rt.blocking([&settings] { return save_settings_blocking(settings); });
}

// Load, change and save share one lock: if one call adds location A and another adds B, the second
// reads a record that already holds A. A failed load returns before the callback runs. Keep drops
// the edits and still returns success, so a callback must report a refusal through its own
// captured variable.
Expected<void, persist::PersistError> modify_settings_blocking(const SettingsChanger& change) {
  std::lock_guard guard(settings_lock());
  auto settings = load(true);
  if (!settings) return unexpected(settings.error());
  if (change(*settings) == SettingsChange::Keep) return {};
  return save_locked(*settings);
}

Task<Expected<void, persist::PersistError>> modify_settings(Runtime& rt, SettingsChanger change) {
  co_return co_await rt.blocking([&change] { return modify_settings_blocking(change); });
}

// Replaces the whole record without loading the current one. The prepare step runs under the lock
// just before the write, so its outside effects happen in the same order as the saves.
Task<Expected<void, persist::PersistError>> save_settings_with(Runtime& rt, Settings settings,
                                                               std::function<SettingsChange()> prepare) {
  co_return co_await rt.blocking([&]() -> Expected<void, persist::PersistError> {
    std::lock_guard guard(settings_lock());
    if (prepare() == SettingsChange::Keep) return {};
    return save_locked(settings);
  });
}

}  // namespace kestro::settings
