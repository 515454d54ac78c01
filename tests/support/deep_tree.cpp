/*
 * Builds, measures and removes very deep folder chains, and can lower the limit on open files
 * while a test runs. Building and measuring step down with calls relative to the current folder's
 * descriptor, so no path grows with the depth and PATH_MAX is not reached.
 */
#include "support/deep_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/util/folder_fd.hpp"
#include "core/util/folder_walk.hpp"

namespace kestro::test {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

void make_deep_chain(const std::filesystem::path& top, std::size_t depth) {
  std::filesystem::create_directories(top);
  util::UniqueFd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) fail("open " + top.string());
  for (std::size_t level = 0; level < depth; ++level) {
    // An existing folder is accepted, so a chain can be built again or made longer.
    if (::mkdirat(at.get(), "d", 0755) != 0 && errno != EEXIST) fail("mkdir at level " + std::to_string(level));
    util::UniqueFd below(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!below) fail("open at level " + std::to_string(level));
    at = std::move(below);
  }
  util::UniqueFd leaf(::openat(at.get(), "leaf.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!leaf || ::write(leaf.get(), "leaf", 4) != 4) fail("write the leaf");
}

ChainShape deep_chain_shape(const std::filesystem::path& top) {
  ChainShape shape;
  util::UniqueFd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return shape;
  for (;;) {
    util::UniqueFd below(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Any failure to open ends the count, including a symbolic link named d, which O_NOFOLLOW
    // refuses.
    if (!below) break;
    at = std::move(below);
    ++shape.depth;
  }
  util::UniqueFd leaf(::openat(at.get(), "leaf.txt", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  char bytes[8] = {};
  // The buffer is larger than the expected 4 bytes, so a longer file fails the length check.
  shape.leaf = leaf && ::read(leaf.get(), bytes, sizeof bytes) == 4 && std::string(bytes, 4) == "leaf";
  return shape;
}

void remove_deep(const std::filesystem::path& path) { (void)util::remove_tree(path); }

FewFreeFiles::FewFreeFiles(std::size_t more) {
  // The count includes the descriptor that the listing itself opens.
  const auto open_now = static_cast<rlim_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
  limited_ = ::getrlimit(RLIMIT_NOFILE, &was_) == 0;
  if (!limited_) return;
  struct rlimit low = was_;
  // The limit is only ever lowered: with 10 counted and more at 5, a soft limit of 1024 becomes
  // 15, while one of 12 stays. The hard limit is left alone, so the destructor can raise the soft
  // one again.
  if (low.rlim_cur > open_now + more) low.rlim_cur = open_now + more;
  limited_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
}

FewFreeFiles::~FewFreeFiles() {
  if (limited_) ::setrlimit(RLIMIT_NOFILE, &was_);
}

}  // namespace kestro::test
