#pragma once

// The current log file as the rest of the launcher sees it: its last lines, and a copy of it at a
// place the user chooses. Only "kestro-launcher.log" is read, never its rotated copies. The
// reads take no lock: the writer keeps appending, so the last line read may be cut short.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics/diagnostics_error.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/expected.hpp"

namespace kestro::diagnostics {

inline constexpr std::string_view kDiagnosticsLogTarget = "kestro_launcher_lib::services::diagnostics";

// The lines of a text: split at line feeds, a carriage return before one dropped, a last line
// without a line feed kept, nothing after a final line feed, blank lines kept.
std::vector<std::string> split_log_lines(std::string_view text);

// The last `max_lines` lines of the log file, oldest first. Never fails: when the file cannot be
// found or read the list holds the one line that says why ("Log path not found", "Log file does
// not exist", "Failed to read log file: {}").
std::vector<std::string> read_recent_log_lines_now(std::uint64_t max_lines);
Task<std::vector<std::string>> read_recent_log_lines(Runtime& rt, std::uint64_t max_lines);

// The line count get_recent_logs reads: none or 0 give 200, more than 2000 gives 2000.
std::uint64_t recent_logs_limit(std::optional<std::uint64_t> max_lines) noexcept;

// A log line as it may leave the machine: redacted as every export is (credentials, URLs, the
// home folder; telemetry/redaction.hpp), and the "token_preview" field left out (a fingerprint of a game token has no
// place in a shared file). Works on text lines and on JSON lines.
std::string redact_log_line(std::string_view line);

// Copies the log file to `destination` (a file, or an existing folder that receives
// "kestro-launcher-logs_<UTC time>.log"), every line redacted, and answers the copy's path. A
// missing log file fails before any folder is made (DiagnosticsError::no_log_file).
Expected<std::filesystem::path, DiagnosticsError> export_logs_now(const std::filesystem::path& destination);

}  // namespace kestro::diagnostics
