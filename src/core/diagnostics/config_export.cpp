#include "core/diagnostics/config_export.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/diagnostics/export_file.hpp"
#include "core/diagnostics/log_access.hpp"
#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/settings/settings_store.hpp"
#include "core/telemetry/redaction.hpp"
#include "core/telemetry/telemetry_store.hpp"

namespace kestro::diagnostics {

namespace {

// A settings file far past this size is no settings file.
constexpr std::uint64_t kMostSettingsBytes = 64ull << 20;

// The stamp's members, in the order the sorted writer puts them anyway.
struct ExportStamp {
  bool redacted = true;
  std::string timestamp;
};
constexpr auto json_record(const ExportStamp*) {
  using R = ExportStamp;
  return json::record<R>("ExportStamp", json::field("redacted", &R::redacted), json::field("timestamp", &R::timestamp));
}

// What names the user in the settings: the install folders (a home folder, the machine's disks),
// the profile name and what they searched for.
settings::Settings without_personal_values(settings::Settings settings) {
  const std::string redacted(telemetry::kRedacted);
  settings.install_path = redacted;
  for (auto& location : settings.install_locations) location.path = redacted;
  settings.theme_personalization_preferences.user_profile.display_name = redacted;
  auto& ui = settings.ui_preferences;
  for (std::string* query : {&ui.library.search_query, &ui.accounts.search_query}) {
    if (!query->empty()) *query = redacted;
  }
  for (auto& search : ui.library.recent_searches) search = redacted;
  return settings;
}

// Every other text goes through the redaction every export applies (URLs with their queries,
// credentials, the home folder); a member named as a credential is hidden whole. Member names
// are texts too: the free-form options of a widget are a map whose keys the page chose.
void redact_texts(nlohmann::json& value, bool credential) {
  if (value.is_string()) {
    value = credential ? std::string(telemetry::kRedacted)
                       : telemetry::redact_sensitive_text(value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    nlohmann::json redacted = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      redact_texts(it.value(), telemetry::is_credential_key(it.key()));
      const std::string base = telemetry::redact_sensitive_text(it.key());
      std::string name = base;
      // Two names that differ only in what was hidden both stay.
      for (int n = 2; redacted.contains(name); ++n) name = fmt::format("{} ({})", base, n);
      redacted[name] = std::move(it.value());
    }
    value = std::move(redacted);
  } else if (value.is_array()) {
    for (auto& item : value) redact_texts(item, credential);
  }
}

Expected<std::filesystem::path, DiagnosticsError> export_config_now(const std::filesystem::path& destination,
                                                                    bool redact) {
  auto source = settings::settings_file_path();
  if (!source) return unexpected(DiagnosticsError(std::move(source.error())));
  struct stat st {};
  if (::stat(source->c_str(), &st) != 0) {
    return unexpected(DiagnosticsError::no_config_file());
  }
  auto target = prepare_export_target(destination, "kestro-launcher-config_", ".json");
  if (!target) return unexpected(std::move(target.error()));
  std::string bytes;
  if (redact) {
    auto loaded = settings::load_settings_blocking();
    if (!loaded) return unexpected(DiagnosticsError(std::move(loaded.error())));
    auto text = redacted_config_text(*loaded, std::chrono::system_clock::now());
    if (!text) return unexpected(std::move(text.error()));
    bytes = std::move(*text);
  } else {
    auto read = persist::read_file_if_exists(*source, kMostSettingsBytes);
    if (!read) return unexpected(DiagnosticsError(std::move(read.error())));
    if (!*read) return unexpected(DiagnosticsError::no_config_file());
    bytes = std::move(**read);
  }
  return write_export(*target, bytes);
}

}  // namespace

Expected<std::string, DiagnosticsError> redacted_config_text(const settings::Settings& settings,
                                                             std::chrono::system_clock::time_point when) {
  auto value = settings::settings_to_export(without_personal_values(settings));
  if (!value) return unexpected(DiagnosticsError::json(value.error().text()));
  redact_texts(*value, false);
  (*value)["_exported"] = json::to_export(ExportStamp{true, telemetry::telemetry_time(when)});
  try {
    return value->dump(2);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(DiagnosticsError::json(e.what()));
  }
}

Task<Expected<std::filesystem::path, DiagnosticsError>> export_config(Runtime& rt, std::filesystem::path destination,
                                                                      bool redact) {
  KLOG_INFO(kDiagnosticsLogTarget, "Exporting config to {} (redact: {})", path_text(destination), redact);
  auto work = [destination = std::move(destination), redact] { return export_config_now(destination, redact); };
  auto exported = co_await rt.blocking(std::move(work));
  if (exported) KLOG_INFO(kDiagnosticsLogTarget, "Exported config to {} (redacted: {})", path_text(*exported), redact);
  co_return exported;
}

}  // namespace kestro::diagnostics
