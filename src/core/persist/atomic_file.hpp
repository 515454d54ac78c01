#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/expected.hpp"
#include "core/util/io_error.hpp"

namespace kestro::persist {

struct AtomicWriteOptions {
  // Missing parent folders are created first.
  bool create_parent = true;
  // For files that hold secrets: the file gets mode 0600 and created folders mode 0700.
  bool private_file = false;
  // The folder is flushed after the rename, so that the new file is the one a crash leaves. A
  // file written anew at every use can go without: a crash then leaves the old one, whole.
  bool sync_folder = true;
  // Errors say which step failed when it is not the writing itself: the folder not taking a new
  // file ("cannot create a file in {folder}: ...") or the target not being replaced ("cannot
  // replace {path}: ..."). For files the user names (exports): a file of /proc exists, yet its
  // folder takes no new file, and the bare "No such file or directory" would say it is missing.
  bool name_the_step = false;
};

// Replaces `path` with `bytes` so that a crash or a full disk at any moment leaves either the old
// file or the new one, never a torn or empty one: a temporary file in the same folder is
// written, flushed to disk, renamed over the target, and the folder is flushed too.
Expected<void, util::IoError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                const AtomicWriteOptions& options = {});

// The same write into the open folder `folder` (a descriptor opened for its path only will do)
// under the plain name `name`, every step relative to that folder: whatever becomes of the path
// that led to it, the file lands in the folder that was opened. A link at `name` is replaced by
// the file, never written through. `shown` names the file in errors; `create_parent` is not read.
Expected<void, util::IoError> write_file_atomic_at(int folder, const std::string& name, std::string_view bytes,
                                                   const std::filesystem::path& shown,
                                                   const AtomicWriteOptions& options = {});

// write_file_atomic for a store, that is a file read back with read_file_if_exists(path,
// max_bytes): bytes its reader would refuse are not written (an error of kind EFBIG naming the
// file and both sizes) and the file keeps what it held, so a store always loads back.
Expected<void, util::IoError> write_store_file(const std::filesystem::path& path, std::string_view bytes,
                                               std::uint64_t max_bytes, const AtomicWriteOptions& options = {});

// What flushes a written file (before its rename) or its folder (after it) to disk: fsync, unless
// a test has put a failing one in its place to see that a failed flush is reported.
enum class SyncTarget : std::uint8_t { File, Folder };
using SyncFunction = int (*)(int fd, SyncTarget target);
// Makes `sync` the flush of every later write_file_atomic in this process (nullptr: fsync again)
// and answers the one it replaces. For tests only.
SyncFunction replace_sync_for_tests(SyncFunction sync) noexcept;

// Whether a file name is that of a write_file_atomic temporary (".NAME.tmp-" and 8 hex digits).
bool is_store_temporary_name(std::string_view name);

// Removes from `dir` the temporaries of every store in it that a write killed mid-way left
// behind, those last written at least `unused_for` ago (0: all of them, for a folder no other
// process writes in).
void remove_store_temporaries(const std::filesystem::path& dir, std::chrono::seconds unused_for);

// Creates `dir` and its missing ancestors; with `private_dirs` each created folder gets mode 0700.
// Folders that exist already are left as they are.
Expected<void, util::IoError> create_folders(const std::filesystem::path& dir, bool private_dirs);

// The whole file, or no value when it does not exist. Every store and cache file is read through
// here. Only a regular file (a link to one included) is read: anything else (a FIFO, which would
// block, a device such as /dev/zero, which never ends, a folder) is an error of kind EINVAL,
// and a file of more than `max_bytes` bytes is an error of kind EFBIG; both texts name the file.
Expected<std::optional<std::string>, util::IoError> read_file_if_exists(const std::filesystem::path& path,
                                                                        std::uint64_t max_bytes);

// Whether a read failed for want of a resource of the process or the system (no file descriptor
// or memory free, an interrupted call) and may well succeed the next time, rather than because of
// the file (its size, its kind, its permissions, the disk).
bool is_passing_read_error(const util::IoError& error);

// Renames a store file that cannot be used to a free name beside it ("<file>.<tag>-<unix seconds>",
// "-1", "-2", ... appended when taken), so that nothing saved later replaces it. Answers the new path.
Expected<std::filesystem::path, util::IoError> keep_file_aside(const std::filesystem::path& path, std::string_view tag);

}  // namespace kestro::persist
