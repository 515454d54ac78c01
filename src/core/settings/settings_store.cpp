#include "core/settings/settings_store.hpp"

#include <mutex>
#include <optional>

#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/persist/store_file.hpp"
#include "core/settings/app_dirs.hpp"

namespace kestro::settings {

namespace {

// The pretty record with a few hundred install locations and pinned games stays far below this.
constexpr std::uint64_t kSettingsFileMaxBytes = 4ull << 20;

std::mutex& settings_lock() {
  static std::mutex m;
  return m;
}

Expected<Settings, persist::PersistError> load(bool logged) {
  auto path = settings_file_path();
  if (!path) return unexpected(path.error());
  auto text = persist::read_store_text(*path, kSettingsFileMaxBytes);
  if (!text) return unexpected(std::move(text.error()));
  if (!*text) {
    if (logged) KLOG_INFO(kSettingsLogTarget, "Settings file not found, using defaults");
    return settings_default();
  }
  // Settings have a parser of their own: missing keys take their defaults.
  auto settings = parse_settings_json(**text);
  if (!settings) return unexpected(persist::PersistError(settings.error()));
  if (logged) KLOG_INFO(kSettingsLogTarget, "Loaded settings from {}", path->string());
  return std::move(*settings);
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
  auto text = settings_to_pretty_json(settings);
  if (!text) return unexpected(persist::PersistError(text.error()));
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

Settings load_settings_or_default() {
  auto settings = load(false);
  return settings ? std::move(*settings) : settings_default();
}

Expected<void, persist::PersistError> save_settings_blocking(const Settings& settings) {
  std::lock_guard guard(settings_lock());
  return save_locked(settings);
}

Task<Expected<void, persist::PersistError>> save_settings(Runtime& rt, Settings settings) {
  co_return co_await rt.blocking([&settings] { return save_settings_blocking(settings); });
}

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

Task<Expected<void, persist::PersistError>> save_settings_with(Runtime& rt, Settings settings,
                                                               std::function<SettingsChange()> prepare) {
  co_return co_await rt.blocking([&]() -> Expected<void, persist::PersistError> {
    std::lock_guard guard(settings_lock());
    if (prepare() == SettingsChange::Keep) return {};
    return save_locked(settings);
  });
}

}  // namespace kestro::settings
