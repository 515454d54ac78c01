#pragma once

// Where the exports of the diagnostics (log copy, diagnostic bundle, configuration) land and how
// they are written: at the path the user chose, or under a default name inside it when that path
// is an existing folder; missing folders above it are created; the file is replaced in one
// atomic step, so a failed or interrupted export never leaves a torn file behind. The checks and
// the write are those of every export (settings/export_guard.hpp).

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/diagnostics/diagnostics_error.hpp"
#include "core/settings/export_guard.hpp"
#include "core/util/expected.hpp"

namespace kestro::diagnostics {

// `prefix`, the UTC time as "%Y%m%d_%H%M%S" and `extension`: "kestro-diagnostic_20260102_030405.json".
std::string default_export_name(std::string_view prefix, std::string_view extension,
                                std::chrono::system_clock::time_point when);

// Creates the missing folders above `destination` and opens the folder the export writes into:
// `destination`'s, or `destination` itself when it is an existing folder, which receives the
// default name. A destination with a NUL or that is relative is refused before any folder is
// made; one in the launcher's own folders or a game's is refused with its code. Either way, and
// for a folder that could not be opened or made, the error's refusal() is the answer every export
// gives (settings::export_rejection).
Expected<settings::ExportTarget, DiagnosticsError> prepare_export_target(const std::filesystem::path& destination,
                                                                         std::string_view prefix,
                                                                         std::string_view extension);

// Replaces the target's file with `bytes` atomically, and answers its path; a failure is answered
// as every export's (settings::export_rejection).
Expected<std::filesystem::path, DiagnosticsError> write_export(const settings::ExportTarget& target,
                                                               std::string_view bytes);

// A path as the answers show it: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace kestro::diagnostics
