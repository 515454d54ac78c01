#pragma once

// The settings file: "settings.json" in the configuration folder, in the pretty form. Nothing is
// cached: every consumer reads the file again when it needs a value.
//
// Every change of the settings goes through one process-wide lock: `save_settings` takes it,
// and `modify_settings` holds it from the load to the save, so two changes made at the same
// time both land instead of the later save silently dropping the other one. Readers take no
// lock; saves replace the file atomically, so a reader sees the old file or the new one whole.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "core/persist/persist_error.hpp"
#include "core/runtime/runtime.hpp"
#include "core/settings/settings.hpp"
#include "core/util/expected.hpp"

namespace kestro::settings {

inline constexpr std::string_view kSettingsLogTarget = "kestro_launcher_lib::services::settings";

// The settings file's path; "Config directory not found" when no configuration folder applies.
// Reads the environment afresh and creates nothing.
Expected<std::filesystem::path, persist::PersistError> settings_file_path();

// A missing (or unexaminable) file gives the defaults; an unreadable one "IO error: ...", a
// document that does not read "JSON error: ...". Logs the outcome at INFO. Runs its file work
// on the blocking pool.
Task<Expected<Settings, persist::PersistError>> load_settings(Runtime& rt);
// The same on the calling thread.
Expected<Settings, persist::PersistError> load_settings_blocking();

// The file's record, or the defaults on any failure. Silent; runs on the calling thread.
Settings load_settings_or_default();

// What start-up found when the settings file could not be used: the launcher runs on the
// defaults, and the file was moved aside so that no save replaces what the user had.
struct SettingsNotice {
  std::string file;
  std::string reason;                      // the read's error text
  std::optional<std::string> kept_as;      // the file's new name; none: it could not be moved
  std::optional<std::string> aside_error;  // why it could not be
};
constexpr auto json_record(const SettingsNotice*) {
  using R = SettingsNotice;
  return json::record<R>("SettingsNotice", json::field("file", &R::file), json::field("reason", &R::reason),
                         json::field("keptAs", &R::kept_as), json::field("asideError", &R::aside_error))
      .write_nulls();
}

struct SettingsAtStart {
  Settings settings;
  std::optional<SettingsNotice> notice;
};

// The start-up read: the file's record, or the defaults. A file that is there but cannot be used
// is renamed "settings.json.unreadable-<unix seconds>". Logs nothing (logging is set up from
// what it answers): log_settings_notice tells the outcome once logging runs.
SettingsAtStart load_settings_at_start();
void log_settings_notice(const SettingsNotice& notice);

// The notice start-up left for the page, handed out once.
class SettingsNoticeState {
 public:
  static constexpr std::string_view kStateName = "SettingsNoticeState";

  explicit SettingsNoticeState(std::optional<SettingsNotice> notice)
      : held_(std::make_shared<Held>(std::move(notice))) {}
  // The notice, and none from then on.
  std::optional<SettingsNotice> take();

 private:
  struct Held {
    explicit Held(std::optional<SettingsNotice> n) : notice(std::move(n)) {}
    std::mutex mu;
    std::optional<SettingsNotice> notice;
  };
  std::shared_ptr<Held> held_;
};

// Writes the record as given (not normalised) in the pretty form, creating the folder when
// needed and replacing the file atomically.
Task<Expected<void, persist::PersistError>> save_settings(Runtime& rt, Settings settings);
Expected<void, persist::PersistError> save_settings_blocking(const Settings& settings);

// What a change asks of `modify_settings`: write the changed record or leave the file alone
// (for a change that found nothing to do or refused).
enum class SettingsChange { Save, Keep };
using SettingsChanger = std::function<SettingsChange(Settings&)>;

// Loads the record, applies `change` and saves the result, all under the settings lock. A
// failed load is returned without calling `change`. `change` runs on a blocking thread and must
// not save the settings itself; it reports anything else (a refusal text, a result) through what
// it captures.
Task<Expected<void, persist::PersistError>> modify_settings(Runtime& rt, SettingsChanger change);
Expected<void, persist::PersistError> modify_settings_blocking(const SettingsChanger& change);

// Saves `settings` whole (the file is not read first) right after `prepare` ran, both under the
// settings lock, for a step outside the file that must agree with what is saved; `prepare`
// answering Keep leaves the file alone. `prepare` runs on a blocking thread and reports through
// what it captures.
Task<Expected<void, persist::PersistError>> save_settings_with(Runtime& rt, Settings settings,
                                                               std::function<SettingsChange()> prepare);

}  // namespace kestro::settings
