#pragma once

// The local-file scheme of the page: game pictures and other files of the data directory reach
// the web view as URLs "asset://localhost/<percent-encoded absolute path>". Only regular files
// inside the resolved data directory are served; a path with a ".." component, a path outside the
// folder and a symbolic link that leads out of it are refused.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/expected.hpp"

namespace kestro::webview {

inline constexpr std::string_view kLocalFileScheme = "asset";

// An open, checked file; closes its descriptor when destroyed.
class LocalFile {
 public:
  LocalFile(int fd, std::uint64_t size, std::filesystem::path path) noexcept
      : fd_(fd), size_(size), path_(std::move(path)) {}
  LocalFile(LocalFile&& other) noexcept;
  LocalFile& operator=(LocalFile&& other) noexcept;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile();

  int fd() const noexcept { return fd_; }
  // Hands the descriptor over; the object no longer closes it.
  int release() noexcept;
  std::uint64_t size() const noexcept { return size_; }
  // The resolved path (no symbolic links).
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::filesystem::path path_;
};

struct LocalFileError {
  enum class Kind : std::uint8_t { Refused, NotFound };
  Kind kind = Kind::Refused;
  std::string message;
  // The HTTP status the scheme answers with: 403 or 404.
  int status() const noexcept { return kind == Kind::Refused ? 403 : 404; }
};

// Opens the file that the path part of a local-file URL names, when it lies inside `root` (the
// data directory; none refuses everything). The path is percent-decoded; its first "/" is the
// URL's own, the rest must be an absolute path.
Expected<LocalFile, LocalFileError> open_local_file(std::string_view url_path,
                                                    const std::optional<std::filesystem::path>& root);

}  // namespace kestro::webview
