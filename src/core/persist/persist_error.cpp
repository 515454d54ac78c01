#include "core/persist/persist_error.hpp"

namespace kestro::persist {

std::string PersistError::display() const {
  switch (kind()) {
    case Kind::Io:
      return "IO error: " + std::get<util::IoError>(value_).text();
    case Kind::Json:
      return "JSON error: " + std::get<json::Error>(value_).text();
    case Kind::ConfigDirNotFound:
      break;
  }
  return "Config directory not found";
}

}  // namespace kestro::persist
