#include "core/diagnostics/diagnostics_error.hpp"

#include <type_traits>

namespace kestro::diagnostics {

std::string DiagnosticsError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, util::IoError>) {
          return "IO error: " + e.text();
        } else if constexpr (std::is_same_v<E, JsonText>) {
          return "JSON error: " + e.text;
        } else if constexpr (std::is_same_v<E, LogDirMissing>) {
          return "Log directory not found";
        } else {
          return "Settings error: " + e.display();
        }
      },
      value_);
}

}  // namespace kestro::diagnostics
