#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/json/error.hpp"
#include "core/util/io_error.hpp"

namespace kestro::net {
class HttpClientError;
}

namespace kestro::catalog {

// The error of the repository service; its display text is what the catalogue commands answer.
class RepositoryError {
 public:
  enum class Kind { Http, Io, Json, Parse, DataDirNotFound, OfflineNoCache, StateNotInitialized };

  RepositoryError(const net::HttpClientError& e);             // NOLINT: converts like the services expect
  RepositoryError(util::IoError e) : value_(std::move(e)) {}  // NOLINT
  RepositoryError(json::Error e) : value_(std::move(e)) {}    // NOLINT
  static RepositoryError parse(std::string message) { return RepositoryError(ParseFailure{std::move(message)}); }
  static RepositoryError data_dir_not_found() { return RepositoryError(Plain{Kind::DataDirNotFound}); }
  static RepositoryError offline_no_cache() { return RepositoryError(Plain{Kind::OfflineNoCache}); }
  static RepositoryError state_not_initialized() { return RepositoryError(Plain{Kind::StateNotInitialized}); }

  Kind kind() const noexcept;
  // The input/output error of the `Io` kind, else null.
  const util::IoError* io() const noexcept { return std::get_if<util::IoError>(&value_); }
  std::string display() const;

 private:
  // The HTTP client's error as it is shown.
  struct HttpFailure {
    std::string text;
  };
  struct ParseFailure {
    std::string message;
  };
  struct Plain {
    Kind kind;
  };
  explicit RepositoryError(ParseFailure p) : value_(std::move(p)) {}
  explicit RepositoryError(Plain p) : value_(p) {}
  std::variant<HttpFailure, util::IoError, json::Error, ParseFailure, Plain> value_;
};

// The error of the assets service.
class AssetsError {
 public:
  enum class Kind {
    Http,
    Io,
    Json,
    DataDirNotFound,
    InvalidHash,
    InvalidArchivePath,
    EntryTooLarge,
    ArchiveTooLarge,
    InvalidReleaseInfo,
    HashMismatch,
    TaskJoin,
    OfflineNoCache,
  };

  AssetsError(const net::HttpClientError& e);                                            // NOLINT
  AssetsError(util::IoError e) : kind_(Kind::Io), text_(e.text()), io_(std::move(e)) {}  // NOLINT
  AssetsError(const json::Error& e) : kind_(Kind::Json), text_(e.text()) {}              // NOLINT
  static AssetsError data_dir_not_found() { return AssetsError(Kind::DataDirNotFound, {}); }
  static AssetsError invalid_hash() { return AssetsError(Kind::InvalidHash, {}); }
  static AssetsError invalid_archive_path(std::string path) {
    return AssetsError(Kind::InvalidArchivePath, std::move(path));
  }
  static AssetsError entry_too_large(std::uint64_t size) {
    return AssetsError(Kind::EntryTooLarge, std::to_string(size));
  }
  static AssetsError archive_too_large(std::uint64_t size) {
    return AssetsError(Kind::ArchiveTooLarge, std::to_string(size));
  }
  static AssetsError invalid_release_info(std::string reason) {
    return AssetsError(Kind::InvalidReleaseInfo, std::move(reason));
  }
  static AssetsError hash_mismatch(const std::string& expected, const std::string& got);
  static AssetsError task_join(std::string reason) { return AssetsError(Kind::TaskJoin, std::move(reason)); }
  static AssetsError offline_no_cache() { return AssetsError(Kind::OfflineNoCache, {}); }

  Kind kind() const noexcept { return kind_; }
  const util::IoError* io() const noexcept { return kind_ == Kind::Io ? &io_ : nullptr; }
  std::string display() const;

 private:
  AssetsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  // The variant's payload as it is shown (for HashMismatch: "expected {}, got {}").
  std::string text_;
  util::IoError io_ = util::IoError::custom({});
};

// Input/output errors that carry a kind with a message of our own.
util::IoError invalid_input(std::string message);
util::IoError not_found(std::string message);

}  // namespace kestro::catalog
