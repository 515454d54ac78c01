/*
 * Keeps a replaceable reader behind a mutex.
 */
#include "core/catalog/placed_files.hpp"

#include <utility>

namespace kestro::catalog {

void PlacedFilesReader::set(Read read) {
  std::lock_guard lk(mu_);
  read_ = std::move(read);
}

Expected<PlacedFiles, std::string> PlacedFilesReader::read(const std::filesystem::path& install_dir) const {
  // Copied under the lock but called outside it, so a slow read doesn't hold up set().
  Read read;
  {
    std::lock_guard lk(mu_);
    read = read_;
  }
  if (!read) return PlacedFiles{};
  return read(install_dir);
}

}  // namespace kestro::catalog
