#pragma once

#include <string>
#include <variant>

#include "core/json/error.hpp"
#include "core/util/io_error.hpp"

namespace kestro::persist {

// The one error of the JSON stores of the configuration folder.
class PersistError {
 public:
  enum class Kind { Io, Json, ConfigDirNotFound };

  PersistError(util::IoError e) : value_(std::move(e)) {}  // NOLINT: converts like the stores expect
  PersistError(json::Error e) : value_(std::move(e)) {}    // NOLINT
  static PersistError config_dir_not_found() { return PersistError(ConfigDirMissing{}); }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // "IO error: {}", "JSON error: {}" or "Config directory not found".
  std::string display() const;
  // The same without its kind's prefix, for callers that name the failed step themselves.
  std::string text() const;
  // The file cannot be used (its text, its size, its kind, its permissions, the disk), as opposed
  // to a read that failed for want of a free resource and may succeed the next time: only such a
  // file is moved aside.
  bool is_unusable_file() const;

 private:
  struct ConfigDirMissing {};
  explicit PersistError(ConfigDirMissing m) : value_(m) {}
  std::variant<util::IoError, json::Error, ConfigDirMissing> value_;
};

}  // namespace kestro::persist
