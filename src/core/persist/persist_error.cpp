/*
 * Turns a store failure into text and decides whether its file is to blame. Each method switches
 * on kind(), which is the index of the variant, so the enumerators must stay in the order of the
 * variant's alternatives or std::get would throw.
 */
#include "core/persist/persist_error.hpp"

#include "core/persist/atomic_file.hpp"
#include "core/util/error_text.hpp"

namespace kestro::persist {

std::string PersistError::display() const {
  switch (kind()) {
    case Kind::Io:
      return util::io_error_text(std::get<util::IoError>(value_).text());
    case Kind::Json:
      return util::json_error_text(std::get<json::Error>(value_).text());
    case Kind::ConfigDirNotFound:
      break;
  }
  return "Config directory not found";
}

std::string PersistError::text() const {
  switch (kind()) {
    case Kind::Io:
      return std::get<util::IoError>(value_).text();
    case Kind::Json:
      return std::get<json::Error>(value_).text();
    case Kind::ConfigDirNotFound:
      break;
  }
  return "Config directory not found";
}

bool PersistError::is_unusable_file() const {
  switch (kind()) {
    case Kind::Io:
      return !is_passing_read_error(std::get<util::IoError>(value_));
    case Kind::Json:
      // Text that was read but did not parse will fail the same way next time.
      return true;
    case Kind::ConfigDirNotFound:
      break;
  }
  return false;
}

}  // namespace kestro::persist
