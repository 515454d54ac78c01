#pragma once

// The error of the diagnostics service (log export, diagnostic bundle, configuration export); a
// command that fails answers its display text, or the refusal it carries.

#include <optional>
#include <string>
#include <variant>

#include "core/dispatch/rejection.hpp"
#include "core/persist/persist_error.hpp"
#include "core/util/io_error.hpp"

namespace kestro::diagnostics {

class DiagnosticsError {
 public:
  enum class Kind { Io, Json, Settings, Refused };

  DiagnosticsError(util::IoError e) : value_(std::move(e)) {}          // NOLINT: converts like the stores expect
  DiagnosticsError(persist::PersistError e) : value_(std::move(e)) {}  // NOLINT
  // An export refused or failed where it would write, as every export answers it
  // (settings::export_rejection), or one with nothing to export.
  DiagnosticsError(dispatch::Rejection e) : value_(std::move(e)) {}  // NOLINT
  static DiagnosticsError json(std::string text) { return DiagnosticsError(JsonText{std::move(text)}); }
  // Nothing to export, EXPORT_FAILED with what is missing as its variant, for the page to word:
  // the launcher writes no log file ("Log directory not found") or has none yet ("IO error: Log
  // file does not exist"), variant "noLogFile"; no configuration was ever saved ("IO error: Config
  // file does not exist"), variant "noConfigFile".
  static DiagnosticsError log_dir_not_found();
  static DiagnosticsError no_log_file();
  static DiagnosticsError no_config_file();

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // "IO error: {}", "JSON error: {}", "Settings error: {}", or a refusal's own text.
  std::string display() const;
  // The refusal the command answers as it is: an export refused or failed where it would write,
  // or one with nothing to export.
  std::optional<dispatch::Rejection> refusal() const;

 private:
  struct JsonText {
    std::string text;
  };
  explicit DiagnosticsError(JsonText e) : value_(std::move(e)) {}
  std::variant<util::IoError, JsonText, persist::PersistError, dispatch::Rejection> value_;
};

}  // namespace kestro::diagnostics
