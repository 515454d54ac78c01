#include "core/gamefiles/unnamed_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kestro::gamefiles {

namespace {

// The name the probe links its file at, in the folder itself. Objects there are named by their
// hash, so no object can stand at it.
constexpr const char* kProbeName = ".link-probe";

}  // namespace

std::shared_ptr<const UnnamedFileFolder> UnnamedFileFolder::open(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto made = std::make_shared<const UnnamedFileFolder>(fd);
  auto probe = made->make_file();
  if (!probe) return nullptr;
  ::unlinkat(fd, kProbeName, 0);
  const bool linked = ::linkat(*probe, "", fd, kProbeName, AT_EMPTY_PATH) == 0;
  ::close(*probe);
  if (!linked) return nullptr;
  ::unlinkat(fd, kProbeName, 0);
  return made;
}

UnnamedFileFolder::~UnnamedFileFolder() { ::close(fd_); }

Expected<int, int> UnnamedFileFolder::make_file() const {
  const int fd = ::openat(fd_, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
  if (fd < 0) return unexpected(errno);
  return fd;
}

int link_unnamed_file(int fd, const std::filesystem::path& target) {
  return ::linkat(fd, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

}  // namespace kestro::gamefiles
