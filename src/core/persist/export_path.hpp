#pragma once

// The checks every file the user asks an export to write goes through. The path comes from the
// page as text, so it is taken only as the user would read it: whole (a NUL would cut it short
// where the system reads it), absolute (a relative one would land wherever the launcher happens
// to run), and naming a regular file or nothing yet (an export must not replace a device such
// as /dev/null, a pipe or a socket with a file of its own).

#include <filesystem>

#include "core/util/expected.hpp"
#include "core/util/io_error.hpp"

namespace kestro::persist {

// Refuses a path with a NUL and a relative one (errors of kind EINVAL that name the path).
Expected<void, util::IoError> check_export_path(const std::filesystem::path& path);

// Refuses a target that exists and is not a regular file (a link is followed); a missing one is
// fine.
Expected<void, util::IoError> check_export_file(const std::filesystem::path& target);

}  // namespace kestro::persist
