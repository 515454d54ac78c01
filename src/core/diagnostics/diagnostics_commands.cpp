/*
 * Connects the page's commands to the functions that do the work. A handler takes its arguments by
 * value, awaits or calls the service function and shapes the answer; the three exports all end in
 * path_answer, so the page meets one form of success and of failure. The presence handlers keep
 * nothing themselves: they read and change the DiscordState handed to them. The register functions
 * at the end bind the handlers to the names under which the page calls them.
 */
#include "core/diagnostics/diagnostics_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics/bundle.hpp"
#include "core/diagnostics/config_export.hpp"
#include "core/diagnostics/export_file.hpp"
#include "core/diagnostics/log_access.hpp"
#include "core/diagnostics/presence.hpp"
#include "core/diagnostics/signing_report.hpp"
#include "core/dispatch/app.hpp"
#include "core/log/log.hpp"
#include "core/log/logging.hpp"

namespace kestro::diagnostics {

namespace {

// The presence commands log under this target, apart from the kDiagnosticsLogTarget of the
// exports, so a filter on one does not catch the other.
constexpr std::string_view kPresenceLogTarget = "kestro_launcher_lib::services::discord";

// A written export's path, or its refusal: EXPORT_INTO_LAUNCHER_FOLDER, EXPORT_INTO_GAME_FOLDER,
// else EXPORT_FAILED with the failure's text and, where the page has words for it, what the export
// met ("variant") and where ("path").
using PathAnswer = Expected<std::string, dispatch::Rejection>;

// The refusal is asked for first because it carries its own code and params, which the fallback
// would flatten into plain text. Only I/O, JSON and settings errors reach the last line: a JSON
// failure "x" is answered as EXPORT_FAILED with "JSON error: x".
PathAnswer path_answer(const Expected<std::filesystem::path, DiagnosticsError>& result) {
  if (result) return path_text(*result);
  if (auto refused = result.error().refusal()) return unexpected(std::move(*refused));
  return dispatch::reject(dispatch::codes::kExportFailed, result.error().display());
}

std::optional<std::string> get_log_file_path() {
  auto path = log::log_file_path();
  if (!path) return std::nullopt;
  return path_text(*path);
}

// An absent maxLines is passed on as nullopt; recent_logs_limit alone settles how many lines are
// read.
Task<std::vector<std::string>> get_recent_logs(std::optional<std::uint64_t> max_lines, dispatch::App& app) {
  co_return co_await read_recent_log_lines(app.runtime(), recent_logs_limit(max_lines));
}

Task<PathAnswer> export_logs_to_file(std::string destination, dispatch::App& app) {
  KLOG_INFO(kDiagnosticsLogTarget, "Exporting logs to {}", destination);
  // The closure owns its copy of the path, so the work on the blocking pool does not depend on
  // this coroutine's parameters.
  auto work = [destination = std::filesystem::path(destination)] { return export_logs_now(destination); };
  auto exported = co_await app.runtime().blocking(std::move(work));
  if (exported) KLOG_INFO(kDiagnosticsLogTarget, "Exported logs to {}", path_text(*exported));
  co_return path_answer(exported);
}

// There is no failure to answer here: what went wrong while collecting travels in the bundle's
// collection_errors.
Task<DiagnosticBundle> get_diagnostic_bundle(dispatch::App& app) {
  KLOG_INFO(kDiagnosticsLogTarget, "Collecting diagnostic bundle");
  co_return co_await collect_diagnostic_bundle(app.runtime());
}

// The suffix keeps this handler apart from generate_diagnostic_file, which it awaits; the page
// calls it by the name without the suffix.
Task<PathAnswer> generate_diagnostic_file_command(std::string destination, dispatch::App& app) {
  KLOG_INFO(kDiagnosticsLogTarget, "Generating diagnostic bundle to {}", destination);
  auto written = co_await generate_diagnostic_file(app.runtime(), destination);
  if (written) KLOG_INFO(kDiagnosticsLogTarget, "Generated diagnostic bundle at {}", path_text(*written));
  co_return path_answer(written);
}

// Nothing is logged here because export_config logs its own start and success.
Task<PathAnswer> export_config_to_file(std::string destination, bool redact_sensitive, dispatch::App& app) {
  co_return path_answer(co_await export_config(app.runtime(), destination, redact_sensitive));
}

// Answers only whether the variable is present; its value does not go back to the page.
bool check_signing_env_var(std::string name) { return signing_env_var_present(name); }

DiscordPresence get_discord_state(DiscordState& state) { return state.snapshot(); }

void set_discord_enabled(bool enabled, DiscordState& state) {
  state.set_enabled(enabled);
  KLOG_INFO(kPresenceLogTarget, "Discord Rich Presence {}", enabled ? "enabled" : "disabled");
}

// game_name is passed without a move because the log line below still reads it. A failure goes
// back to the page with its text unchanged and is not logged here.
Expected<void, std::string> set_discord_activity(std::string game_uid, std::string game_name,
                                                 std::optional<std::string> custom_state, DiscordState& state) {
  auto set = state.set_activity(game_uid, game_name, std::move(custom_state));
  if (set) KLOG_DEBUG(kPresenceLogTarget, "Discord activity set for game: {}", game_name);
  return set;
}

Expected<void, std::string> update_discord_state(std::string new_state, DiscordState& state) {
  // new_state is moved away here, so the log line that follows cannot show it.
  auto updated = state.update_state(std::move(new_state));
  if (updated) KLOG_DEBUG(kPresenceLogTarget, "Discord state updated");
  return updated;
}

// A missing game_uid is handed on as nullopt for clear_activity to interpret. The log line is
// written on every call, whatever was cleared.
void clear_discord_activity(std::optional<std::string> game_uid, DiscordState& state) {
  state.clear_activity(game_uid);
  KLOG_DEBUG(kPresenceLogTarget, "Discord activity cleared");
}

std::optional<std::uint64_t> get_discord_elapsed_time(std::string game_uid, DiscordState& state) {
  return state.elapsed(game_uid);
}

std::optional<std::string> get_discord_elapsed_time_formatted(std::string game_uid, DiscordState& state) {
  auto seconds = state.elapsed(game_uid);
  // This tests for a missing value, not for zero: an elapsed time of 0 seconds is still formatted,
  // and only an unknown one is answered as nullopt.
  if (!seconds) return std::nullopt;
  return format_elapsed(*seconds);
}

}  // namespace

// The command names and argument keys are what the page sends, so renaming one here breaks its
// callers. The keys stand in the order of the handler's parameters, as "destination" then
// "redactSensitive" do for export_config_to_file; the App parameter gets no key.
void register_diagnostics_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  table.add(dispatch::inline_command("get_log_file_path", &get_log_file_path));
  table.add(dispatch::task_command("get_recent_logs", &get_recent_logs, arg("maxLines")));
  table.add(dispatch::task_command("get_diagnostic_bundle", &get_diagnostic_bundle));
  table.add(dispatch::task_command("generate_diagnostic_file", &generate_diagnostic_file_command, arg("destination")));
  table.add(dispatch::task_command("export_logs_to_file", &export_logs_to_file, arg("destination")));
  table.add(dispatch::task_command("export_config_to_file", &export_config_to_file, arg("destination"),
                                   arg("redactSensitive")));
}

void register_signing_commands(dispatch::CommandTable& table) {
  // The status and the docs need no adapting, so their service functions are registered directly.
  table.add(dispatch::inline_command("get_signing_status", &signing_status));
  table.add(dispatch::inline_command("get_signing_env_docs", &signing_env_var_docs));
  table.add(dispatch::inline_command("check_signing_env_var", &check_signing_env_var, dispatch::arg("name")));
}

// These handlers are plain functions, not coroutines, yet they are registered as task commands.
// DiscordState comes last in each parameter list, and so does its state entry here.
void register_presence_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::state;
  table.add(dispatch::task_command("get_discord_state", &get_discord_state, state("state")));
  table.add(dispatch::task_command("set_discord_enabled", &set_discord_enabled, arg("enabled"), state("state")));
  table.add(dispatch::task_command("set_discord_activity", &set_discord_activity, arg("gameUid"), arg("gameName"),
                                   arg("customState"), state("state")));
  table.add(dispatch::task_command("update_discord_state", &update_discord_state, arg("newState"), state("state")));
  table.add(dispatch::task_command("clear_discord_activity", &clear_discord_activity, arg("gameUid"), state("state")));
  table.add(
      dispatch::task_command("get_discord_elapsed_time", &get_discord_elapsed_time, arg("gameUid"), state("state")));
  table.add(dispatch::task_command("get_discord_elapsed_time_formatted", &get_discord_elapsed_time_formatted,
                                   arg("gameUid"), state("state")));
}

}  // namespace kestro::diagnostics
