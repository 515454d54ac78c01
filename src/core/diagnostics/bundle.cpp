/*
 * Gathers a diagnostic report about the machine, the launcher's settings, the games on disk, the
 * install locations and the recent log, and writes it out as JSON. The collectors are plain
 * blocking functions that leave defaults where something cannot be read, so one failure does not
 * cost the whole report. The settings are loaded before the game and location scans, which take
 * their folders from them. Texts are redacted once the scans are done, and the coroutines move
 * both the gathering and the writing to the blocking pool.
 */
#include "core/diagnostics/bundle.hpp"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "core/diagnostics/export_file.hpp"
#include "core/diagnostics/log_access.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/log/logging.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/rpc/rpc_logging.hpp"
#include "core/settings/settings_store.hpp"
#include "core/telemetry/redaction.hpp"
#include "core/telemetry/telemetry_store.hpp"
#include "platform/system_info.hpp"

namespace kestro::diagnostics {

namespace {

constexpr std::uint64_t kBundleLogLines = 1000;
constexpr std::uint64_t kMostVersionFileBytes = 1 << 20;
constexpr std::string_view kHashFileName = ".hashes.json";
constexpr std::string_view kVersionFileName = ".version.json";

// Only the member "version" of a version file counts, and only when it is a text.
struct VersionProbe {
  // Held as raw JSON so that a number or an object here does not fail the parse;
  // installed_version_of checks the type itself.
  std::optional<nlohmann::json> version;
};
constexpr auto json_record(const VersionProbe*) {
  using R = VersionProbe;
  return json::record<R>("VersionProbe", json::field("version", &R::version));
}

// Follows links and accepts whatever stands at the path, a folder included; a dangling link counts
// as absent.
bool has_metadata(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A file that is missing, unreadable, over the size limit, broken or without a text version gives
// the same empty answer. The caller records separately that the file exists, so the report can
// still show a version file whose version could not be read.
std::optional<std::string> installed_version_of(const std::filesystem::path& file) {
  auto bytes = persist::read_file_if_exists(file, kMostVersionFileBytes);
  if (!bytes || !*bytes) return std::nullopt;
  auto probe = json::parse<VersionProbe>(**bytes);
  if (!probe || !probe->version || !probe->version->is_string()) return std::nullopt;
  return probe->version->get<std::string>();
}

// The first of the three keys with a value that is not empty wins, and the kernel release follows
// in brackets. VERSION_ID "12" with kernel "6.1.0" gives "12 (6.1.0)"; with only one of the two
// known, that one stands alone.
std::string os_version_text(const std::map<std::string, std::string>& release,
                            const std::optional<platform::KernelInfo>& kernel) {
  std::string version;
  for (const char* key : {"VERSION_ID", "VERSION", "BUILD_ID"}) {
    if (auto it = release.find(key); it != release.end() && !it->second.empty()) {
      version = it->second;
      break;
    }
  }
  const std::string release_text = kernel ? kernel->release : std::string();
  if (version.empty() && release_text.empty()) return "unknown";
  if (version.empty()) return release_text;
  if (release_text.empty()) return version;
  return fmt::format("{} ({})", version, release_text);
}

// The volume is found by the folder's real path: the stored one, matched as text against the
// mount table, named the volume of wherever a link in it (or "..") sat.
InstallLocationHealth location_health(std::string id, std::string name, const std::filesystem::path& path,
                                      bool is_default, const std::vector<std::string>& mounts) {
  // Starts as not accessible and without sizes, so each early return below reports just what was
  // established. A folder that is accessible but has no sizes means its real path, its mount or
  // the volume's space could not be found.
  InstallLocationHealth health{std::move(id), std::move(name), path_text(path), is_default, false, {}, {}};
  std::error_code ec;
  health.accessible = std::filesystem::is_directory(path, ec);
  if (!health.accessible) return health;
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return health;
  if (auto mount = platform::covering_mount_point(mounts, real.native())) {
    if (auto space = platform::volume_space(*mount)) {
      health.available_space = space->available_bytes;
      health.total_space = space->total_bytes;
    }
  }
  return health;
}

}  // namespace

SystemInfo collect_system_info() {
  SystemInfo info;
  const auto release = platform::read_os_release();
  const auto kernel = platform::kernel_info();
  const auto name = release.find("NAME");
  info.os = name != release.end() && !name->second.empty() ? name->second : "Linux";
  info.os_version = os_version_text(release, kernel);
  info.arch = kernel && !kernel->machine.empty() ? kernel->machine : "unknown";
  info.cpu_cores = platform::logical_processors();
  if (auto memory = platform::memory_info()) {
    info.total_memory = memory->total_bytes;
    info.available_memory = memory->available_bytes;
  }
  return info;
}

// Looks only at the direct subfolders of `install_path`. One that cannot be opened gives an empty
// result, with no error reported.
GameHealth collect_game_health(const std::filesystem::path& install_path) {
  GameHealth health;
  std::error_code ec;
  std::filesystem::directory_iterator it(install_path, ec);
  if (ec) return health;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A step that fails ends the scan but keeps the entries already found, so the totals may cover
    // only part of the folder.
    if (ec) break;
    std::error_code kind_error;
    if (!it->is_directory(kind_error)) continue;
    const std::filesystem::path& dir = it->path();
    GameHealthEntry entry;
    entry.game_uid = path_text(dir.filename());
    entry.install_path = path_text(dir);
    entry.hashes_exist = has_metadata(dir / kHashFileName);
    entry.version_exists = has_metadata(dir / kVersionFileName);
    if (entry.version_exists) entry.installed_version = installed_version_of(dir / kVersionFileName);
    // Either file is enough to count as installed. A subfolder with neither is still listed, so
    // total_games can exceed installed_games.
    entry.installed = entry.hashes_exist || entry.version_exists;
    if (entry.installed) ++health.installed_games;
    health.games.push_back(std::move(entry));
  }
  health.total_games = health.games.size();
  return health;
}

std::vector<InstallLocationHealth> collect_install_locations(const settings::Settings& settings) {
  const std::vector<std::string> mounts = platform::mount_points();
  std::vector<InstallLocationHealth> locations;
  // The single install path stands in only when no locations are configured; otherwise the list is
  // reported as it is and the path is not added to it.
  if (settings.install_locations.empty()) {
    locations.push_back(location_health("default", "Default", settings.install_path, true, mounts));
  }
  for (const auto& location : settings.install_locations) {
    locations.push_back(location_health(location.id, location.name, location.path, location.is_default, mounts));
  }
  return locations;
}

namespace {

// The bundle leaves the machine: its paths and messages are redacted as its log lines are, so
// that a home folder masked in one place is not shown in the next.
void redact_bundle_texts(DiagnosticBundle& bundle) {
  // The optional paths stay absent when they were never found, rather than turning into empty
  // texts.
  const auto redact = [](std::optional<std::string>& text) {
    if (text) text = telemetry::redact_sensitive_text(*text);
  };
  redact(bundle.app.log_path);
  redact(bundle.app.config_path);
  bundle.app.install_path = telemetry::redact_sensitive_text(bundle.app.install_path);
  for (auto& game : bundle.game_health.games) game.install_path = telemetry::redact_sensitive_text(game.install_path);
  for (auto& location : bundle.install_locations) location.path = telemetry::redact_sensitive_text(location.path);
  for (auto& error : bundle.collection_errors) error = telemetry::redact_sensitive_text(error);
}

}  // namespace

DiagnosticBundle collect_diagnostic_bundle_now() {
  DiagnosticBundle bundle;
  bundle.system = collect_system_info();

  bundle.app.version = KESTRO_APP_VERSION;
  if (auto path = log::log_file_path()) bundle.app.log_path = path_text(*path);
  if (auto path = settings::settings_file_path()) bundle.app.config_path = path_text(*path);
  auto loaded = settings::load_settings_blocking();
  // A failed load is noted in the report and the defaults take over, so the scans below then
  // describe the default install path and not the one the user chose.
  if (!loaded) bundle.collection_errors.push_back(fmt::format("Failed to load settings: {}", loaded.error().display()));
  const settings::Settings settings = loaded ? std::move(*loaded) : settings::settings_default();
  bundle.app.debug_mode = settings.debug_mode;
  bundle.app.install_path = path_text(settings.install_path);

  // Both scans take the real paths from `settings`, not from the bundle, whose copies are masked
  // later and could no longer be opened.
  bundle.game_health = collect_game_health(settings.install_path);
  bundle.install_locations = collect_install_locations(settings);

  for (const std::string& line : read_recent_log_lines_now(kBundleLogLines)) {
    bundle.recent_logs.push_back(redact_log_line(line));
  }
  // The RPC lines are picked from the lines redacted just above. redact_bundle_texts does not
  // touch either list, so searching the raw lines instead would put unmasked text in the report.
  std::size_t position = 0;
  while (auto line = rpc::find_rpc_field(bundle.recent_logs, position)) bundle.rpc_logs.push_back(std::move(*line));
  // Has to come after the last path or error is added: anything put into those fields later would
  // leave unmasked.
  redact_bundle_texts(bundle);

  bundle.timestamp = telemetry::telemetry_now();
  return bundle;
}

Task<DiagnosticBundle> collect_diagnostic_bundle(Runtime& rt) {
  co_return co_await rt.blocking([] { return collect_diagnostic_bundle_now(); });
}

Task<Expected<std::filesystem::path, DiagnosticsError>> generate_diagnostic_file(Runtime& rt,
                                                                                 std::filesystem::path destination) {
  DiagnosticBundle bundle = co_await collect_diagnostic_bundle(rt);
  // The closure owns the destination and the bundle, so the work on the pool does not depend on
  // this coroutine's variables.
  auto write = [destination = std::move(destination),
                bundle = std::move(bundle)]() -> Expected<std::filesystem::path, DiagnosticsError> {
    // The target is settled before the bundle is turned into text, so a refused destination
    // returns early with nothing written.
    auto target = prepare_export_target(destination, "kestro-diagnostic_", ".json");
    if (!target) return unexpected(std::move(target.error()));
    std::string text;
    try {
      text = json::to_pretty(bundle);
    } catch (const json::Error& e) {
      // Turns the serializer's exception into an error result, so callers have one way of seeing a
      // failure.
      return unexpected(DiagnosticsError::json(e.text()));
    }
    return write_export(*target, text);
  };
  co_return co_await rt.blocking(std::move(write));
}

}  // namespace kestro::diagnostics
