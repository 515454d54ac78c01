#pragma once

// The error of the diagnostics service (log export, diagnostic bundle, configuration export); a
// command that fails answers its display text.

#include <optional>
#include <string>
#include <variant>

#include "core/dispatch/rejection.hpp"
#include "core/persist/persist_error.hpp"
#include "core/util/io_error.hpp"

namespace kestro::diagnostics {

class DiagnosticsError {
 public:
  enum class Kind { Io, Json, LogDirNotFound, Settings, Refused };

  DiagnosticsError(util::IoError e) : value_(std::move(e)) {}          // NOLINT: converts like the stores expect
  DiagnosticsError(persist::PersistError e) : value_(std::move(e)) {}  // NOLINT
  // An export refused for where it would write (settings/export_guard.hpp).
  DiagnosticsError(dispatch::Rejection e) : value_(std::move(e)) {}  // NOLINT
  static DiagnosticsError json(std::string text) { return DiagnosticsError(JsonText{std::move(text)}); }
  static DiagnosticsError log_dir_not_found() { return DiagnosticsError(LogDirMissing{}); }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // "IO error: {}", "JSON error: {}", "Log directory not found", "Settings error: {}", or a
  // refusal's own text.
  std::string display() const;
  // The refusal, for an export refused for where it would write.
  std::optional<dispatch::Rejection> refusal() const;

 private:
  struct JsonText {
    std::string text;
  };
  struct LogDirMissing {};
  explicit DiagnosticsError(JsonText e) : value_(std::move(e)) {}
  explicit DiagnosticsError(LogDirMissing e) : value_(e) {}
  std::variant<util::IoError, JsonText, LogDirMissing, persist::PersistError, dispatch::Rejection> value_;
};

}  // namespace kestro::diagnostics
