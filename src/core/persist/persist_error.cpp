#include "core/persist/persist_error.hpp"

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

}  // namespace kestro::persist
