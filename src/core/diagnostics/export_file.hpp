#pragma once

// Where the exports of the diagnostics (log copy, diagnostic bundle, configuration) land and how
// they are written: at the path the user chose, or under a default name inside it when that path
// is an existing folder; missing folders above it are created; the file is replaced in one
// atomic step, so a failed or interrupted export never leaves a torn file behind.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/diagnostics/diagnostics_error.hpp"
#include "core/util/expected.hpp"

namespace kestro::diagnostics {

// `prefix`, the UTC time as "%Y%m%d_%H%M%S" and `extension`: "kestro-diagnostic_20260102_030405.json".
std::string default_export_name(std::string_view prefix, std::string_view extension,
                                std::chrono::system_clock::time_point when);

// Creates the missing folders above `destination`, then answers the file to write: `destination`
// itself, or the default name inside it when it is an existing folder. A destination with a NUL
// or that is relative is refused before any folder is made, and so is a target that exists and
// is not a regular file (persist/export_path.hpp).
Expected<std::filesystem::path, DiagnosticsError> prepare_export_target(const std::filesystem::path& destination,
                                                                        std::string_view prefix,
                                                                        std::string_view extension);

// Replaces `target` with `bytes` atomically; its folder exists already.
Expected<void, DiagnosticsError> write_export(const std::filesystem::path& target, std::string_view bytes);

// A path as the answers show it: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace kestro::diagnostics
