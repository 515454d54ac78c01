#pragma once

// The diagnostic bundle: one JSON document with the machine (operating system, processors,
// memory), the launcher's configuration, the game folders under the install folder with their
// installed versions, each install location with the space of its volume, the last 1,000 log
// lines with the RPC lines picked out, and the problems met while collecting. Collecting never
// fails: every problem ends up in the bundle. The log lines are redacted as for any file that
// leaves the machine (log_access.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics/diagnostics_error.hpp"
#include "core/json/codec.hpp"
#include "core/runtime/runtime.hpp"
#include "core/settings/settings.hpp"
#include "core/util/expected.hpp"

namespace kestro::diagnostics {

struct SystemInfo {
  std::string os;          // the distribution's name from os-release ("Debian GNU/Linux"), else "Linux"
  std::string os_version;  // its version and the kernel release, "12 (6.1.0-18-amd64)"; "unknown" when neither is known
  std::string arch;        // the kernel's machine name, "x86_64"
  std::uint64_t cpu_cores = 0;
  std::uint64_t total_memory = 0;
  std::uint64_t available_memory = 0;
};
constexpr auto json_record(const SystemInfo*) {
  using R = SystemInfo;
  return json::record<R>("SystemInfo", json::field("os", &R::os), json::field("osVersion", &R::os_version),
                         json::field("arch", &R::arch), json::field("cpuCores", &R::cpu_cores),
                         json::field("totalMemory", &R::total_memory),
                         json::field("availableMemory", &R::available_memory));
}

struct AppInfo {
  std::string version;
  std::optional<std::string> log_path;
  std::optional<std::string> config_path;
  bool debug_mode = false;
  std::string install_path;
};
constexpr auto json_record(const AppInfo*) {
  using R = AppInfo;
  return json::record<R>("AppInfo", json::field("version", &R::version), json::field("logPath", &R::log_path),
                         json::field("configPath", &R::config_path), json::field("debugMode", &R::debug_mode),
                         json::field("installPath", &R::install_path))
      .write_nulls();
}

struct GameHealthEntry {
  std::string game_uid;
  bool installed = false;
  std::string install_path;
  bool path_exists = true;
  bool hashes_exist = false;
  bool version_exists = false;
  std::optional<std::string> installed_version;
};
constexpr auto json_record(const GameHealthEntry*) {
  using R = GameHealthEntry;
  return json::record<R>("GameHealthEntry", json::field("gameUid", &R::game_uid),
                         json::field("installed", &R::installed), json::field("installPath", &R::install_path),
                         json::field("pathExists", &R::path_exists), json::field("hashesExist", &R::hashes_exist),
                         json::field("versionExists", &R::version_exists),
                         json::field("installedVersion", &R::installed_version))
      .write_nulls();
}

struct GameHealth {
  std::uint64_t total_games = 0;
  std::uint64_t installed_games = 0;
  std::vector<GameHealthEntry> games;
};
constexpr auto json_record(const GameHealth*) {
  using R = GameHealth;
  return json::record<R>("GameHealth", json::field("totalGames", &R::total_games),
                         json::field("installedGames", &R::installed_games), json::field("games", &R::games));
}

struct InstallLocationHealth {
  std::string id;
  std::string name;
  std::string path;
  bool is_default = false;
  bool accessible = false;
  std::optional<std::uint64_t> available_space;
  std::optional<std::uint64_t> total_space;
};
constexpr auto json_record(const InstallLocationHealth*) {
  using R = InstallLocationHealth;
  return json::record<R>("InstallLocationHealth", json::field("id", &R::id), json::field("name", &R::name),
                         json::field("path", &R::path), json::field("isDefault", &R::is_default),
                         json::field("accessible", &R::accessible), json::field("availableSpace", &R::available_space),
                         json::field("totalSpace", &R::total_space))
      .write_nulls();
}

struct DiagnosticBundle {
  std::string timestamp;
  SystemInfo system;
  AppInfo app;
  GameHealth game_health;
  std::vector<InstallLocationHealth> install_locations;
  std::vector<std::string> recent_logs;
  std::vector<std::string> rpc_logs;
  std::vector<std::string> collection_errors;
};
constexpr auto json_record(const DiagnosticBundle*) {
  using R = DiagnosticBundle;
  return json::record<R>("DiagnosticBundle", json::field("timestamp", &R::timestamp), json::field("system", &R::system),
                         json::field("app", &R::app), json::field("gameHealth", &R::game_health),
                         json::field("installLocations", &R::install_locations),
                         json::field("recentLogs", &R::recent_logs), json::field("rpcLogs", &R::rpc_logs),
                         json::field("collectionErrors", &R::collection_errors));
}

// The pieces of a bundle, each from what it is given.
SystemInfo collect_system_info();
GameHealth collect_game_health(const std::filesystem::path& install_path);
std::vector<InstallLocationHealth> collect_install_locations(const settings::Settings& settings);

// The whole bundle, on the calling thread.
DiagnosticBundle collect_diagnostic_bundle_now();
// The same on the blocking pool.
Task<DiagnosticBundle> collect_diagnostic_bundle(Runtime& rt);

// Collects a bundle, then writes it pretty-printed to `destination` (a file, or an existing
// folder that receives "kestro-diagnostic_<UTC time>.json") and answers the written path.
Task<Expected<std::filesystem::path, DiagnosticsError>> generate_diagnostic_file(Runtime& rt,
                                                                                 std::filesystem::path destination);

}  // namespace kestro::diagnostics
