#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestro::json {

struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

// A rejected document or a value that cannot be written. `text()` is what users and
// logs see: the message, and for text input " at line L column C".
class Error : public std::runtime_error {
 public:
  explicit Error(std::string message, std::optional<Position> position = std::nullopt);

  const std::string& message() const noexcept { return message_; }
  const std::optional<Position>& position() const noexcept { return position_; }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string message_;
  std::optional<Position> position_;
  std::string text_;
};

}  // namespace kestro::json
