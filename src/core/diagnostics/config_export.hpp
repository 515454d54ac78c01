#pragma once

// The settings saved to a file of the user's choice: the settings file copied byte for byte, or,
// when asked to redact, the settings record written again (defaults filled in, unknown keys left
// out, keys sorted) with its install folders, profile name and searches replaced by "<redacted>",
// every other text redacted as every export is, and an "_exported" stamp.

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/diagnostics/diagnostics_error.hpp"
#include "core/runtime/runtime.hpp"
#include "core/settings/settings.hpp"
#include "core/util/expected.hpp"

namespace kestro::diagnostics {

// The redacted document's text: pretty, two-space indent, keys sorted at every depth (so
// "_exported" comes first), no final line break.
Expected<std::string, DiagnosticsError> redacted_config_text(const settings::Settings& settings,
                                                             std::chrono::system_clock::time_point when);

// Writes the export and answers the written file's path. A missing settings file fails ("IO
// error: Config file does not exist", DiagnosticsError::no_config_file) before any folder is
// made: defaults are never exported.
Task<Expected<std::filesystem::path, DiagnosticsError>> export_config(Runtime& rt, std::filesystem::path destination,
                                                                      bool redact);

}  // namespace kestro::diagnostics
