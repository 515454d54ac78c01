/*
 * Takes the launcher program out of an update package, puts it in place of the installed one, and
 * holds a package in a private folder until its last owner lets go. replace_program finishes a
 * temporary and the backup before its rename, so a failure up to then leaves the installed program
 * as it was. Package folders carry the process id in their name and stand in g_kept_folders while
 * in use. sweep_update_leftovers depends on those marks, and on the temporary's name and age, to
 * tell leftovers from live work.
 */
#include "core/updater/installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/persist/atomic_file.hpp"
#include "core/settings/start_on_boot.hpp"
#include "core/util/folder_walk.hpp"
#include "core/util/io_error.hpp"
#include "core/util/known_folders.hpp"

namespace kestro::updater {

namespace {

constexpr std::string_view kPackageFolderPrefix = "kestro-launcher-update-";
// An install writes its temporary in a few seconds; one older than this belongs to none.
constexpr auto kProgramTemporaryPatience = std::chrono::minutes(10);

// The package folders this process keeps now: the sweep leaves them.
std::mutex g_kept_mu;
// Holds the full paths as keep() built them, guarded by g_kept_mu. They are compared as text, so
// keep() and the sweep must both start from util::temp_dir().
std::set<std::string> g_kept_folders;

std::string errno_text() { return util::os_error_text(errno); }

// The process a package folder "kestro-launcher-update-<pid>-XXXXXX" belongs to, if its name
// says.
std::optional<pid_t> package_folder_owner(std::string_view name) {
  // The caller must have checked the prefix already. "kestro-launcher-update-4321-aB3xYz" gives
  // 4321; a name without a number and a dash after the prefix gives none.
  name.remove_prefix(kPackageFolderPrefix.size());
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc{} || end == name.data() || end == name.data() + name.size() || *end != '-' || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

bool package_folder_in_use(const std::filesystem::path& folder) {
  const auto owner = package_folder_owner(folder.filename().string());
  if (!owner) return false;  // made before folders were named after their process
  if (*owner == ::getpid()) {
    std::lock_guard lock(g_kept_mu);
    return g_kept_folders.contains(folder.string());
  }
  // Signal 0 sends nothing and only tests whether the process exists. EPERM means that it exists
  // but belongs to another user, so its folder counts as in use.
  return ::kill(*owner, 0) == 0 || errno == EPERM;
}

// Links are resolved as in replace_program, so the search runs in the folder where the temporaries
// are made.
void sweep_program_temporaries(const std::filesystem::path& program) {
  std::error_code ec;
  const auto target = std::filesystem::canonical(program, ec);
  if (ec) return;
  const std::string prefix = fmt::format(".{}.update-", target.filename().string());
  const auto cutoff = std::filesystem::file_time_type::clock::now() - kProgramTemporaryPatience;
  for (std::filesystem::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code entry_ec;
    // The six extra characters are those mkostemp puts in place of XXXXXX; the prefix and this
    // length must follow the template in replace_program.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    // last_write_time returns the earliest time on failure, which would look old enough, so the
    // error is tested after it. A file younger than the cutoff may belong to a running install.
    if (!it->is_regular_file(entry_ec) || it->last_write_time(entry_ec) > cutoff || entry_ec) continue;
    std::filesystem::remove(it->path(), entry_ec);
  }
}

void sweep_package_folders() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(util::temp_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat st {};
    // lstat does not follow links, so a link bearing the prefix fails the directory test below and
    // stays.
    if (!name.starts_with(kPackageFolderPrefix) || ::lstat(it->path().c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || package_folder_in_use(it->path())) continue;
    (void)util::remove_tree(it->path());
  }
}

// write() may take only part of the bytes, so the loop goes on with the rest, and a call
// interrupted by a signal is repeated. On false, errno still holds the write's error for the
// caller's message.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Flushing the folder makes a rename in it last through a power loss; flushing the file alone
// covers only its contents.
bool sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The old program stays reachable under the backup name: a hard link costs nothing and never
// leaves a moment without a program; a copy serves where links are not allowed.
Expected<void, std::string> keep_backup(const std::filesystem::path& target) {
  auto backup = target;
  backup += ".backup";
  // link() refuses a name that exists, so the previous backup has to go first; having none is no
  // error.
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
    return unexpected(fmt::format("cannot replace the backup {}: {}", backup.string(), errno_text()));
  }
  if (::link(target.c_str(), backup.c_str()) == 0) return {};
  std::error_code ec;
  std::filesystem::copy_file(target, backup, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return unexpected(fmt::format("cannot keep a backup of {}: {}", target.string(), ec.message()));
  return {};
}

}  // namespace

// Reads the tar entries in order and stops at the first regular file with the launcher's name. The
// archive is freed on one path after the loop, so errors inside it are stored rather than
// returned.
Expected<std::string, std::string> program_from_package(std::string_view package) {
  archive* a = ::archive_read_new();
  ::archive_read_support_filter_gzip(a);
  ::archive_read_support_format_tar(a);
  std::optional<std::string> program;
  std::string error;
  if (::archive_read_open_memory(a, package.data(), package.size()) != ARCHIVE_OK) {
    error = fmt::format("the package cannot be read: {}", ::archive_error_string(a));
  } else {
    archive_entry* entry = nullptr;
    int r = ARCHIVE_OK;
    while ((r = ::archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
      std::string_view name = ::archive_entry_pathname(entry) ? ::archive_entry_pathname(entry) : "";
      // "./kestro-launcher" and "kestro-launcher" both match; "bin/kestro-launcher" does not.
      if (name.starts_with("./")) name.remove_prefix(2);
      if (name != kLauncherProgram || ::archive_entry_filetype(entry) != AE_IFREG) continue;
      // The declared size decides how much memory is allocated next, so it is bounded before that.
      if (!::archive_entry_size_is_set(entry) || ::archive_entry_size(entry) < 0 ||
          static_cast<std::uint64_t>(::archive_entry_size(entry)) > kMaxPackageBytes) {
        error = "the program in the package has no usable size";
        break;
      }
      std::string bytes(static_cast<std::size_t>(::archive_entry_size(entry)), '\0');
      const la_ssize_t n = ::archive_read_data(a, bytes.data(), bytes.size());
      if (n < 0 || static_cast<std::size_t>(n) != bytes.size()) {
        error = fmt::format("the package cannot be read: {}", n < 0 ? ::archive_error_string(a) : "short entry");
        break;
      }
      program = std::move(bytes);
      break;
    }
    // The loop also ends when a header cannot be read. Only a regular end of the archive may lead
    // to the "holds no program" message.
    if (error.empty() && !program && r != ARCHIVE_EOF) {
      error = fmt::format("the package cannot be read: {}", ::archive_error_string(a));
    }
  }
  ::archive_read_free(a);
  if (!error.empty()) return unexpected(std::move(error));
  if (!program) return unexpected(fmt::format("the package holds no program named {}", kLauncherProgram));
  if (program->empty()) return unexpected(std::string("the program in the package is empty"));
  return std::move(*program);
}

Expected<void, std::string> replace_program(const std::filesystem::path& installed, std::string_view program) {
  std::error_code ec;
  // With links resolved, the rename below replaces the real file and leaves a link to it in place.
  const auto target = std::filesystem::canonical(installed, ec);
  if (ec) return unexpected(fmt::format("cannot find the installed program {}: {}", installed.string(), ec.message()));
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    return unexpected(fmt::format("cannot read {}: {}", target.string(), errno_text()));
  if (!S_ISREG(st.st_mode)) return unexpected(fmt::format("{} is not a regular file", target.string()));

  const auto dir = target.parent_path();
  // The temporary must be in the target's folder: rename() cannot cross file systems, and within
  // one it swaps the name in a single step.
  std::string temp = (dir / fmt::format(".{}.update-XXXXXX", target.filename().string())).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return unexpected(fmt::format("cannot write in {}: {}", dir.string(), errno_text()));
  std::string failure;
  // The file from mkostemp is open to its owner only, so the old program's permission bits are
  // copied: mode 0100755 masked with 07777 gives 0755. Without that the new program could not be
  // started.
  if (!write_all(fd, program)) {
    failure = fmt::format("cannot write the new program: {}", errno_text());
  } else if (::fchmod(fd, st.st_mode & 07777) != 0) {
    failure = fmt::format("cannot set the new program's mode: {}", errno_text());
  } else if (::fsync(fd) != 0) {
    failure = fmt::format("cannot flush the new program: {}", errno_text());
  }
  if (::close(fd) != 0 && failure.empty()) failure = fmt::format("cannot write the new program: {}", errno_text());
  // The old backup is replaced only once the new program is fully written and flushed, so a full
  // disk does not cost the backup.
  if (failure.empty()) {
    if (auto kept = keep_backup(target); !kept) failure = kept.error();
  }
  if (failure.empty() && ::rename(temp.c_str(), target.c_str()) != 0) {
    failure = fmt::format("cannot put the new program in place: {}", errno_text());
  }
  if (!failure.empty()) {
    ::unlink(temp.c_str());
    return unexpected(std::move(failure));
  }
  // An error from here on comes after the rename: the new program is already in place.
  if (!sync_folder(dir)) return unexpected(fmt::format("cannot flush {}: {}", dir.string(), errno_text()));
  return {};
}

void sweep_update_leftovers(const std::filesystem::path& program) {
  sweep_program_temporaries(program);
  sweep_package_folders();
}

// Without a path from the settings the bare file name is returned, which file calls resolve
// against the working directory.
std::filesystem::path default_install_target() {
  if (auto path = settings::launcher_executable_path()) return std::filesystem::path(*path);
  return std::filesystem::path(kLauncherProgram);
}

Expected<std::shared_ptr<const KeptPackage>, std::string> KeptPackage::keep(std::string_view package,
                                                                            std::string version,
                                                                            std::string signature) {
  std::string dir = (util::temp_dir() / fmt::format("{}{}-XXXXXX", kPackageFolderPrefix, ::getpid())).string();
  if (::mkdtemp(dir.data()) == nullptr) {
    return unexpected(fmt::format("cannot make a temporary folder for the package: {}", errno_text()));
  }
  {
    std::lock_guard lock(g_kept_mu);
    g_kept_folders.insert(dir);
  }
  // From here the object owns the folder, so each later error return also removes the folder and
  // its entry in the set.
  std::shared_ptr<const KeptPackage> kept(new KeptPackage(dir, std::move(version), std::move(signature)));
  const auto file = std::filesystem::path(dir) / "package.tar.gz";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(fmt::format("cannot keep the package: {}", errno_text()));
  const bool written = write_all(fd, package);
  // close() may overwrite errno, so the write's error is saved first; the message uses close's own
  // error only when the write had succeeded.
  const int saved = errno;
  if (::close(fd) != 0 || !written) {
    return unexpected(fmt::format("cannot keep the package: {}", util::os_error_text(written ? errno : saved)));
  }
  return kept;
}

KeptPackage::~KeptPackage() {
  (void)util::remove_tree(dir_);
  // The entry goes after the folder, so a sweep in this process passes the folder over while it is
  // being removed.
  std::lock_guard lock(g_kept_mu);
  g_kept_folders.erase(dir_.string());
}

Expected<std::string, std::string> KeptPackage::read() const {
  auto bytes = persist::read_file_if_exists(dir_ / "package.tar.gz", kMaxPackageBytes);
  if (!bytes) return unexpected(fmt::format("cannot read the downloaded package: {}", bytes.error().text()));
  if (!*bytes) return unexpected(std::string("the downloaded package is gone"));
  return std::move(**bytes);
}

}  // namespace kestro::updater
