#include "core/webview/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/webview/assets.hpp"

namespace kestro::webview {

namespace {

namespace fs = std::filesystem;

LocalFileError refused(std::string message) { return {LocalFileError::Kind::Refused, std::move(message)}; }
LocalFileError not_found(std::string message) { return {LocalFileError::Kind::NotFound, std::move(message)}; }

bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return p != path.end();  // the folder itself is not a file to serve
}

}  // namespace

LocalFile::LocalFile(LocalFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
}

int LocalFile::release() noexcept { return std::exchange(fd_, -1); }

Expected<LocalFile, LocalFileError> open_local_file(std::string_view url_path, const std::optional<fs::path>& root) {
  std::string decoded = percent_decode(url_path);
  if (decoded.starts_with('/')) decoded.erase(0, 1);
  if (decoded.empty() || decoded.find('\0') != std::string::npos)
    return unexpected(refused("Malformed local file path"));
  const fs::path requested(decoded);
  if (!requested.is_absolute()) return unexpected(refused(fmt::format("Local file path is not absolute: {}", decoded)));
  for (const auto& part : requested) {
    if (part == "..")
      return unexpected(refused(fmt::format("Local file path contains parent directory traversal: {}", decoded)));
  }
  if (!root || root->empty()) return unexpected(refused("No data directory to serve local files from"));

  std::error_code ec;
  const fs::path real_root = fs::canonical(*root, ec);
  if (ec) return unexpected(refused(fmt::format("Data directory unavailable: {}", root->string())));
  // Symbolic links are resolved before the check, so a link inside the folder that leads out of
  // it is refused like the path it leads to.
  const fs::path real = fs::canonical(requested, ec);
  if (ec) {
    if (!inside(requested.lexically_normal(), real_root) &&
        !inside(requested.lexically_normal(), root->lexically_normal())) {
      return unexpected(refused(fmt::format("Local file outside the allowed scope: {}", decoded)));
    }
    return unexpected(not_found(fmt::format("Local file not found: {}", decoded)));
  }
  if (!inside(real, real_root))
    return unexpected(refused(fmt::format("Local file outside the allowed scope: {}", decoded)));

  // The resolved path holds no link, so O_NOFOLLOW only catches a link swapped in since.
  // O_NONBLOCK keeps a FIFO from blocking the open; it is cleared again for the regular file.
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return unexpected(not_found(fmt::format("Local file not readable: {}", decoded)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return unexpected(not_found(fmt::format("Not a regular file: {}", decoded)));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return LocalFile(fd, static_cast<std::uint64_t>(st.st_size), real);
}

}  // namespace kestro::webview
