/*
 * Builds the JSON error's text once, adding the position only when there is one.
 */
#include "core/json/error.hpp"

#include <fmt/format.h>

namespace kestro::json {

namespace {
std::string compose(const std::string& message, const std::optional<Position>& position) {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}
}  // namespace

// The base is initialised first, so compose reads message before it is moved from.
Error::Error(std::string message, std::optional<Position> position)
    : std::runtime_error(compose(message, position)),
      message_(std::move(message)),
      position_(position),
      text_(what()) {}

}  // namespace kestro::json
