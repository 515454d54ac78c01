#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/expected.hpp"
#include "core/util/io_error.hpp"

namespace kestro {

struct AtomicWriteOptions {
  // Missing parent folders are created first.
  bool create_parent = true;
  // For files that hold secrets: the file gets mode 0600 and created folders mode 0700.
  bool private_file = false;
};

// Replaces `path` with `bytes` so that a crash or a full disk at any moment leaves either the old
// file or the new one, never a torn or empty one: a temporary file in the same folder is
// written, flushed to disk, renamed over the target, and the folder is flushed too.
Expected<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                          const AtomicWriteOptions& options = {});

// Creates `dir` and its missing ancestors; with `private_dirs` each created folder gets mode 0700.
// Folders that exist already are left as they are.
Expected<void, IoError> create_folders(const std::filesystem::path& dir, bool private_dirs);

// The whole file, or no value when it does not exist.
Expected<std::optional<std::string>, IoError> read_file_if_exists(const std::filesystem::path& path);

}  // namespace kestro
