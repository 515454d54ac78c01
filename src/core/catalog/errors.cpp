/*
 * Turns the catalogue's failures into the text they are shown with. RepositoryError keeps the
 * original error in a variant and composes its text on request, while AssetsError reduces its
 * payload to a string on construction and adds only the prefix on display. HTTP client errors are
 * flattened to text in both, so the client's own type is not kept.
 */
#include "core/catalog/errors.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/net/http_client.hpp"
#include "core/util/error_text.hpp"

namespace kestro::catalog {

RepositoryError::RepositoryError(const net::HttpClientError& e) : value_(HttpFailure{e.display()}) {}

// The case numbers are positions in the declaration of value_, so reordering its alternatives
// means renumbering them here. The last alternative, Plain, carries its kind itself.
RepositoryError::Kind RepositoryError::kind() const noexcept {
  switch (value_.index()) {
    case 0:
      return Kind::Http;
    case 1:
      return Kind::Io;
    case 2:
      return Kind::Json;
    case 3:
      return Kind::Parse;
    default:
      return std::get<Plain>(value_).kind;
  }
}

std::string RepositoryError::display() const {
  switch (kind()) {
    case Kind::Http:
      return util::http_error_text(std::get<HttpFailure>(value_).text);
    case Kind::Io:
      return util::io_error_text(std::get<util::IoError>(value_).text());
    case Kind::Json:
      return util::json_error_text(std::get<json::Error>(value_).text());
    case Kind::Parse:
      return "Parse error: " + std::get<ParseFailure>(value_).message;
    case Kind::DataDirNotFound:
      return "Data directory not found";
    case Kind::OfflineNoCache:
      return "Offline mode enabled but no cached vaziza data available";
    case Kind::StateNotInitialized:
      // Leaves the switch for the return below it, so the switch needs no default and a compiler
      // can warn about an unhandled kind.
      break;
  }
  return "State not initialized";
}

AssetsError::AssetsError(const net::HttpClientError& e) : kind_(Kind::Http), text_(e.display()) {}

// Only the payload is built here; display() adds the prefix, so "ab" and "cd" end up as "Asset
// hash mismatch: expected ab, got cd".
AssetsError AssetsError::hash_mismatch(const std::string& expected, const std::string& got) {
  return AssetsError(Kind::HashMismatch, fmt::format("expected {}, got {}", expected, got));
}

std::string AssetsError::display() const {
  switch (kind_) {
    case Kind::Http:
      return util::http_error_text(text_);
    case Kind::Io:
      return util::io_error_text(text_);
    case Kind::Json:
      return util::json_error_text(text_);
    case Kind::DataDirNotFound:
      return "Data directory not found";
    case Kind::InvalidHash:
      return "Invalid hash";
    case Kind::InvalidArchivePath:
      return "Invalid archive entry path: " + text_;
    case Kind::EntryTooLarge:
      // text_ already holds the size in decimal, put there by entry_too_large: 26214401 reads
      // "Archive entry too large: 26214401 bytes".
      return fmt::format("Archive entry too large: {} bytes", text_);
    case Kind::ArchiveTooLarge:
      return fmt::format("Archive exceeds max size: {} bytes", text_);
    case Kind::InvalidReleaseInfo:
      return "Invalid release info: " + text_;
    case Kind::HashMismatch:
      return "Asset hash mismatch: " + text_;
    case Kind::TaskJoin:
      return "Task join error: " + text_;
    case Kind::OfflineNoCache:
      break;
  }
  return "Offline mode enabled but no cached assets available";
}

util::IoError invalid_input(std::string message) { return util::IoError::with_kind(EINVAL, std::move(message)); }
util::IoError not_found(std::string message) { return util::IoError::with_kind(ENOENT, std::move(message)); }

}  // namespace kestro::catalog
