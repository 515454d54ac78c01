/*
 * Replaces files as a whole and reads them back under a size limit. A write puts its bytes in a
 * temporary beside the target, flushes and closes it, and renames it over the name, so a reader
 * opening that name finds the old contents or the new, not a mixture. These steps go through one
 * open folder descriptor. Temporaries left by interrupted writes are recognised by name and age
 * and swept after a later write or on request. Flushes pass through one process-wide hook that
 * tests can replace.
 */
#include "core/persist/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/util/folder_fd.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"

namespace kestro::persist {

namespace {

// A write may take only part of the bytes, so the loop goes on from where it stopped. On false,
// errno still holds the cause, and the caller reads it.
bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Null stands for the real fsync. Atomic because it may be swapped while other threads write.
std::atomic<SyncFunction> replaced_sync{nullptr};

// A replacement must keep fsync's contract, 0 or a failure with errno set, because the callers
// build their error from errno.
int sync_to_disk(int fd, SyncTarget target) {
  const SyncFunction sync = replaced_sync.load(std::memory_order_relaxed);
  return sync ? sync(fd, target) : ::fsync(fd);
}

// Flushes the open folder `folder` (any descriptor of it: one opened for its path only cannot be
// flushed itself, so the folder is opened again through it).
Expected<void, util::IoError> sync_folder(int folder) {
  util::UniqueFd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return unexpected(util::IoError::from_errno(errno));
  // Some file systems cannot flush a folder at all (EINVAL): nothing is lost that another could keep.
  if (sync_to_disk(fd.get(), SyncTarget::Folder) != 0 && errno != EINVAL)
    return unexpected(util::IoError::from_errno(errno));
  return {};
}

}  // namespace

// Works from the nearest existing ancestor down: for "a/b/c" with only "a" present, the recursion
// stops at "a", then makes "b" and "c". An empty path, the parent of a bare relative name, ends it
// too. The private mode applies only to folders made here; existing ones keep theirs.
Expected<void, util::IoError> create_folders(const std::filesystem::path& dir, bool private_dirs) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (auto r = create_folders(dir.parent_path(), private_dirs); !r) return r;
  // EEXIST is accepted because another process may make the folder between the check above and
  // this call.
  if (::mkdir(dir.c_str(), private_dirs ? 0700 : 0777) != 0 && errno != EEXIST)
    return unexpected(util::IoError::from_errno(errno));
  return {};
}

namespace {

// The writer and both name checks build on these two values: a write of "a.json" uses
// ".a.json.tmp-" and eight more characters. After a change here, temporaries left under the old
// pattern are no longer swept.
constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporaryTagSize = 8;

// Removes the store temporaries in the open folder `folder` whose name `matches` and that were last
// written before `unused_for` ago. Only regular files go: a link is no temporary of a write.
template <class Matches>
void remove_temporaries(int folder, std::chrono::seconds unused_for, const Matches& matches) {
  const auto cutoff = std::chrono::system_clock::now() - unused_for;
  // Opened again because the callers' descriptor may be O_PATH, which cannot be listed, and
  // because fdopendir takes over the one it is given. From then on closedir closes `listed`; it is
  // closed by hand only when fdopendir fails.
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* entries = ::fdopendir(listed);
  if (!entries) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    if (!matches(std::string(entry->d_name))) continue;
    struct stat st {};
    if (::fstatat(listed, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto written =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // The age counts from the last write, so with a limit of one hour a temporary written 59
    // minutes ago stays.
    if (written > cutoff) continue;
    ::unlinkat(listed, entry->d_name, 0);
  }
  ::closedir(entries);
}

// Temporary files that a write killed mid-way left beside `name` in `folder`. One that has not
// been touched for an hour belongs to no write still running.
void remove_stale_temporaries(int folder, const std::string& name) {
  const std::string prefix = "." + name + std::string(kTemporaryMark);
  remove_temporaries(folder, std::chrono::hours(1), [&prefix](const std::string& entry) {
    // The length check spares temporaries of longer names: for "a" the prefix is ".a.tmp-", which
    // ".a.tmp-x.tmp-12345678" also starts with, but that one belongs to "a.tmp-x" and has 21
    // characters instead of 15.
    return entry.size() == prefix.size() + kTemporaryTagSize && entry.starts_with(prefix);
  });
}

}  // namespace

// Returns the previous hook so that a test can put it back; null restores fsync.
SyncFunction replace_sync_for_tests(SyncFunction sync) noexcept { return replaced_sync.exchange(sync); }

bool is_store_temporary_name(std::string_view name) {
  const std::size_t tail = kTemporaryMark.size() + kTemporaryTagSize;
  // The shortest match has 15 characters: the dot, one character of name, the five of the mark and
  // the eight of the tag, as in ".a.tmp-0123abcd".
  if (name.size() < 2 + tail || name.front() != '.') return false;
  const std::string_view tag = name.substr(name.size() - kTemporaryTagSize);
  return name.substr(name.size() - tail, kTemporaryMark.size()) == kTemporaryMark &&
         std::all_of(tag.begin(), tag.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Sweeps temporaries of any target name, in this folder only, and reports no failure. `unused_for`
// must be longer than a running write can go without writing, or its temporary is removed and its
// rename fails.
void remove_store_temporaries(const std::filesystem::path& dir, std::chrono::seconds unused_for) {
  const util::UniqueFd folder(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return;
  remove_temporaries(folder.get(), unused_for, [](const std::string& name) { return is_store_temporary_name(name); });
}

namespace {

// The error of one step of a write, naming the step when the caller asked for it.
util::IoError step_error(const AtomicWriteOptions& options, int err, std::string_view step,
                         const std::filesystem::path& where) {
  if (!options.name_the_step) return util::IoError::from_errno(err);
  return util::IoError::with_kind(
      err, fmt::format("{} {}: {}", step, util::shown_path(where).native(), util::os_error_text(err)));
}

std::filesystem::path shown_folder(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

Expected<void, util::IoError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                const AtomicWriteOptions& options) {
  const std::filesystem::path dir = path.parent_path();
  if (options.create_parent) {
    if (auto r = create_folders(dir, options.private_file); !r) return r;
  }
  // The folder is resolved once and held, so the temporary and the rename stay in the same folder
  // even if its path is renamed meanwhile.
  const util::UniqueFd folder(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return unexpected(step_error(options, errno, "cannot create a file in", shown_folder(path)));
  return write_file_atomic_at(folder.get(), path.filename().string(), bytes, path, options);
}

// `name` is a bare file name inside `folder`; `shown` serves only the error texts. The target
// becomes a new file, so the mode and owner of the one it replaces are not carried over.
Expected<void, util::IoError> write_file_atomic_at(int folder, const std::string& name, std::string_view bytes,
                                                   const std::filesystem::path& shown,
                                                   const AtomicWriteOptions& options) {
  const std::string tmp = "." + name + std::string(kTemporaryMark) + util::uuid_v4().substr(0, kTemporaryTagSize);
  // O_EXCL makes a clash of temporary names an error instead of letting two writes share one file.
  util::UniqueFd fd(
      ::openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.private_file ? 0600 : 0666));
  if (!fd) return unexpected(step_error(options, errno, "cannot create a file in", shown_folder(shown)));
  // Takes the error as a value, because unlinkat may overwrite errno.
  auto fail = [&](int err) {
    ::unlinkat(folder, tmp.c_str(), 0);
    return unexpected(util::IoError::from_errno(err));
  };
  if (!write_all(fd.get(), bytes)) return fail(errno);
  // The flush must precede the rename: otherwise a power cut could leave the new name pointing at
  // contents that never reached the disk.
  if (sync_to_disk(fd.get(), SyncTarget::File) != 0) return fail(errno);
  // Closing can report a write error that was delayed until now, so it is checked while the old
  // file is still in place.
  if (const int err = fd.close_now(); err != 0) return fail(err);
  // The name is replaced, whatever it is: a link there is replaced too, never written through.
  if (::renameat(folder, tmp.c_str(), folder, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(folder, tmp.c_str(), 0);
    return unexpected(step_error(options, err, "cannot replace", shown));
  }
  remove_stale_temporaries(folder, name);
  if (!options.sync_folder) return {};
  // An error from here does not mean the old file remains: the new contents are already under the
  // name, only their survival of a power cut is in doubt.
  return sync_folder(folder);
}

Expected<void, util::IoError> write_store_file(const std::filesystem::path& path, std::string_view bytes,
                                               std::uint64_t max_bytes, const AtomicWriteOptions& options) {
  // Checked before anything is touched, so a refused write leaves the existing file as it was.
  // Exactly `max_bytes` is allowed, as in read_file_if_exists, so one limit can serve both.
  if (bytes.size() > max_bytes) {
    return unexpected(
        util::IoError::with_kind(EFBIG, fmt::format("{} would be {} bytes, more than the {} it may hold",
                                                    util::shown_path(path).native(), bytes.size(), max_bytes)));
  }
  return write_file_atomic(path, bytes, options);
}

Expected<std::optional<std::string>, util::IoError> read_file_if_exists(const std::filesystem::path& path,
                                                                        std::uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; O_NOCTTY: a terminal never becomes ours.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    // Only a missing file gives an empty optional; an existing file of no bytes gives an empty
    // string.
    if (errno == ENOENT) return std::optional<std::string>{};
    return unexpected(util::IoError::from_errno(errno));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the one read below.
  if (::fstat(fd.get(), &st) != 0) return unexpected(util::IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode))
    return unexpected(
        util::IoError::with_kind(EINVAL, fmt::format("{} is not a regular file", util::shown_path(path).native())));
  const auto too_large = [&] {
    return unexpected(util::IoError::with_kind(
        EFBIG, fmt::format("{} is larger than {} bytes", util::shown_path(path).native(), max_bytes)));
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(util::IoError::from_errno(errno));
    }
    if (n == 0) break;
    // The size seen by fstat is not a promise: the file may grow, and kernel records report 0.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

// True for shortages of descriptors or memory and for interrupted or would-block calls, which tell
// nothing about the file itself; other codes, EACCES and EIO among them, give false.
bool is_passing_read_error(const util::IoError& error) {
  switch (error.os_code()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EAGAIN:
    case EINTR:
      return true;
    default:
      return false;
  }
}

// Renames the file within its folder and returns the new path: "a.json" with the tag "bad" at
// second 1700000000 becomes "a.json.bad-1700000000", or the same with "-1" to "-999" added when
// names are taken. When none is free, the file stays where it is.
Expected<std::filesystem::path, util::IoError> keep_file_aside(const std::filesystem::path& path,
                                                               std::string_view tag) {
  const std::string base = fmt::format("{}.{}-{}", path.string(), tag, util::unix_now_secs());
  for (int n = 0; n < 1000; ++n) {
    const std::filesystem::path target =
        n == 0 ? std::filesystem::path(base) : std::filesystem::path(fmt::format("{}-{}", base, n));
    struct stat st {};
    // rename would silently replace an existing target, so taken names are skipped; lstat makes a
    // dangling link count as taken too.
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), target.c_str()) != 0) return unexpected(util::IoError::from_errno(errno));
    return target;
  }
  return unexpected(util::IoError::custom("no free name beside the file"));
}

}  // namespace kestro::persist
