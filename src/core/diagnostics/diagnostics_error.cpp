/*
 * Turns a diagnostics failure into what a command can answer. display() gives a text for every
 * kind of error, while refusal() hands over the whole rejection when the error holds one; a caller
 * has to ask for it first, or the code and params are lost. The factories for missing sources
 * build such rejections through one helper.
 */
#include "core/diagnostics/diagnostics_error.hpp"

#include <type_traits>

#include "core/util/error_text.hpp"

namespace kestro::diagnostics {

std::string DiagnosticsError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, util::IoError>) {
          return util::io_error_text(e.text());
        } else if constexpr (std::is_same_v<E, JsonText>) {
          return util::json_error_text(e.text);
        } else if constexpr (std::is_same_v<E, dispatch::Rejection>) {
          // A rejection's message is already worded for the page, so it gets no prefix.
          return e.message;
        } else {
          // Only PersistError is left for this branch; an alternative added to the variant would
          // land here too and be labelled a settings error.
          return util::settings_error_text(e.display());
        }
      },
      value_);
}

namespace {

DiagnosticsError nothing_to_export(std::string text, std::string variant) {
  dispatch::Rejection made = dispatch::refusal(dispatch::codes::kExportFailed, std::move(text));
  made.params = {{"variant", std::move(variant)}};
  return made;
}

}  // namespace

// Shares its variant with no_log_file, so only the text tells the two apart.
DiagnosticsError DiagnosticsError::log_dir_not_found() {
  return nothing_to_export("Log directory not found", "noLogFile");
}

DiagnosticsError DiagnosticsError::no_log_file() {
  return nothing_to_export(util::io_error_text("Log file does not exist"), "noLogFile");
}

DiagnosticsError DiagnosticsError::no_config_file() {
  return nothing_to_export(util::io_error_text("Config file does not exist"), "noConfigFile");
}

std::optional<dispatch::Rejection> DiagnosticsError::refusal() const {
  if (const auto* refused = std::get_if<dispatch::Rejection>(&value_)) return *refused;
  return std::nullopt;
}

}  // namespace kestro::diagnostics
