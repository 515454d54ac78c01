/*
 * Vets an export path before it is written, without touching the disk beyond one stat. The text
 * check should come first, since the file check passes c_str(), which ends at the first NUL.
 */
#include "core/persist/export_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/util/utf8.hpp"

namespace kestro::persist {

namespace {

std::string shown(const std::filesystem::path& path) { return util::to_valid_utf8(path.native()); }

}  // namespace

Expected<void, util::IoError> check_export_path(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return unexpected(util::IoError::with_kind(EINVAL, "Export path contains a NUL character"));
  }
  if (!path.is_absolute()) {
    return unexpected(util::IoError::with_kind(EINVAL, fmt::format("Export path is not absolute: '{}'", shown(path))));
  }
  return {};
}

Expected<void, util::IoError> check_export_file(const std::filesystem::path& target) {
  struct stat st {};
  // A stat that fails for whatever cause passes here, a missing target included; only something
  // found and not regular is refused.
  if (::stat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  return unexpected(
      util::IoError::with_kind(EINVAL, fmt::format("Export target is not a regular file: {}", shown(target))));
}

}  // namespace kestro::persist
