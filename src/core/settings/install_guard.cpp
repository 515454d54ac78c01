#include "core/settings/install_guard.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/util/io_error.hpp"
#include "core/util/known_folders.hpp"

namespace kestro::settings {

namespace {

std::string failed_to_resolve(int code) { return "Failed to resolve path: " + util::os_error_text(code); }

Expected<std::filesystem::path, int> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return unexpected(errno);
  return std::filesystem::path(resolved.get());
}

// The names of an absolute path without the root, empty and "." components.
std::vector<std::string> names_of(const std::filesystem::path& path) {
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    names.push_back(name);
  }
  return names;
}

using Reason = dispatch::RefusalCode;

struct RefusedFolder {
  std::filesystem::path path;
  Reason reason;
};

namespace codes = dispatch::codes;

// The home folder as the environment names it and as the user database does: a launcher
// started with another HOME still keeps away from the real one.
std::vector<std::filesystem::path> home_folders() {
  std::vector<std::filesystem::path> homes;
  if (const char* home = std::getenv("HOME"); home && *home == '/') homes.emplace_back(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    homes.emplace_back(found->pw_dir);
  }
  return homes;
}

// The folders of the system: nothing of the user's belongs inside them.
std::vector<std::filesystem::path> system_folders() {
  std::vector<std::filesystem::path> folders;
  for (const char* system : {"/etc", "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/boot", "/dev",
                             "/proc", "/sys", "/var", "/run"}) {
    folders.emplace_back(system);
  }
  // Other library folders of the system, however they are named.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/", ec)) {
    if (entry.path().filename().native().starts_with("lib")) folders.push_back(entry.path());
  }
  return folders;
}

// The folders every user shares for temporary files. A folder made inside one is the user's own
// (and what the tests install into); the shared folder itself is not. A relative $TMPDIR names
// no folder: read from wherever the launcher was started, it could name any.
std::vector<std::filesystem::path> shared_temp_folders() {
  std::vector<std::filesystem::path> folders{"/tmp", "/var/tmp", "/dev/shm"};
  if (auto temp = util::temp_dir(); temp.is_absolute()) folders.push_back(std::move(temp));
  return folders;
}

// The folders whose insides are the user's: the shared temporary folders, the home folders and
// the folders of removable and data drives. Some systems keep them inside a system folder
// (/run/media, /home leading to /var/home, /mnt to /var/mnt). One that is or holds a system
// folder ($TMPDIR or HOME set to /var) is none.
std::vector<std::filesystem::path> user_folders() {
  std::vector<std::filesystem::path> candidates = shared_temp_folders();
  for (auto& home : home_folders()) candidates.push_back(std::move(home));
  for (const char* drives : {"/run/media", "/media", "/mnt"}) candidates.emplace_back(drives);
  const auto systems = system_folders();
  std::vector<std::filesystem::path> folders;
  for (auto& folder : candidates) {
    const auto real = resolve_path(folder);
    const bool system = std::any_of(systems.begin(), systems.end(), [&](const auto& system_folder) {
      return is_within(system_folder, folder) || (real && is_within(system_folder, *real));
    });
    if (!system) folders.push_back(std::move(folder));
  }
  return folders;
}

std::vector<RefusedFolder> refused_folders() {
  std::vector<RefusedFolder> refused;
  for (auto& home : home_folders()) refused.push_back({std::move(home), codes::kLocationHoldsHome});
  for (auto& system : system_folders()) refused.push_back({std::move(system), codes::kLocationHoldsSystem});
  for (auto& temp : shared_temp_folders()) refused.push_back({std::move(temp), codes::kLocationHoldsTemp});
  return refused;
}

// Whether `resolved` is `folder`, or lies below it, in the folder's own spelling or in its
// resolved form (/lib may lead to /usr/lib, a temporary folder may be reached through a link).
bool within_either_form(const std::filesystem::path& resolved, const std::filesystem::path& folder) {
  if (is_within(resolved, folder)) return true;
  auto real = resolve_path(folder);
  return real && is_within(resolved, *real);
}

// Whether `resolved` lies strictly below one of `folders`.
bool strictly_inside_any(const std::filesystem::path& resolved, const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    if (within_either_form(resolved, folder) && !within_either_form(folder, resolved)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::filesystem::path> resolved_install_roots(const Settings& settings) {
  std::vector<std::filesystem::path> resolved;
  for (const auto& root : install_roots(settings)) {
    if (!root.is_absolute() || has_parent_traversal(root)) continue;
    auto resolved_root = resolve_path(root);
    if (!resolved_root || refused_install_location(*resolved_root)) continue;
    resolved.push_back(std::move(*resolved_root));
  }
  return resolved;
}

bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::vector<std::filesystem::path> install_roots(const Settings& settings) {
  std::vector<std::filesystem::path> roots;
  roots.reserve(settings.install_locations.size() + 1);
  for (const auto& location : settings.install_locations) roots.push_back(location.path);
  if (!settings.install_path.empty()) {
    bool listed = false;
    for (const auto& root : roots) listed = listed || same_path(root, settings.install_path);
    if (!listed) roots.push_back(settings.install_path);
  }
  return roots;
}

std::optional<std::filesystem::path> game_folder_at_or_above(const std::filesystem::path& path) {
  for (std::filesystem::path folder = path;; folder = folder.parent_path()) {
    if (holds_install_record(AT_FDCWD, folder)) return folder;
    if (!folder.has_relative_path()) return std::nullopt;
  }
}

bool holds_install_record(int at, const std::filesystem::path& folder) {
  for (std::string_view mark : kInstallRecordNames) {
    struct stat st {};
    if (::fstatat(at, (folder / mark).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  }
  return false;
}

bool has_parent_traversal(const std::filesystem::path& path) {
  for (const auto& part : path) {
    if (part.native() == "..") return true;
  }
  return false;
}

Expected<std::filesystem::path, std::string> resolve_path(const std::filesystem::path& path) {
  if (auto whole = canonical(path.native())) return *whole;
  // Walk up to the nearest existing ancestor and put the missing names back on its canonical form.
  const std::vector<std::string> names = names_of(path);
  for (std::size_t kept = names.size() + 1; kept-- > 0;) {
    std::filesystem::path current = path.root_path();
    for (std::size_t i = 0; i < kept; ++i) current /= names[i];
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      auto base = canonical(current.native());
      if (!base) return unexpected(failed_to_resolve(base.error()));
      for (std::size_t i = kept; i < names.size(); ++i) *base /= names[i];
      return *base;
    }
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR) return unexpected(failed_to_resolve(error));
    // Missing when followed but there as an entry: a link to nowhere.
    if (::lstat(current.c_str(), &st) == 0) return unexpected(failed_to_resolve(error));
  }
  return unexpected(std::string("Failed to resolve path."));
}

Expected<std::filesystem::path, std::string> resolve_install_path(const std::filesystem::path& path,
                                                                  const Settings& settings) {
  if (install_roots(settings).empty()) return unexpected(std::string("No install roots configured."));
  if (!path.is_absolute()) return unexpected(std::string("Path must be absolute."));
  if (has_parent_traversal(path)) return unexpected(std::string("Path contains parent directory traversal."));
  auto resolved = resolve_path(path);
  if (!resolved) return unexpected(resolved.error());
  for (const auto& root : resolved_install_roots(settings)) {
    if (is_within(*resolved, root)) return std::move(*resolved);
  }
  return unexpected(std::string("Path is outside allowed install roots."));
}

Expected<void, std::string> validate_install_path(const std::filesystem::path& path, const Settings& settings) {
  auto resolved = resolve_install_path(path, settings);
  if (!resolved) return unexpected(std::move(resolved.error()));
  return {};
}

std::optional<LocationRefusal> install_location_refusal(const std::filesystem::path& resolved) {
  const auto refusal = [](const Reason& reason) { return LocationRefusal{reason, std::string(reason.message)}; };
  // The file-system root, however reached, would hold every path of the machine.
  if (resolved.relative_path().empty()) return refusal(codes::kLocationIsRoot);
  for (const auto& folder : refused_folders()) {
    // Both forms: /lib may lead to /usr/lib, and a link may lead to the home folder.
    auto real = resolve_path(folder.path);
    if (is_within(folder.path, resolved) || (real && is_within(*real, resolved))) return refusal(folder.reason);
  }
  if (strictly_inside_any(resolved, user_folders())) return std::nullopt;
  for (const auto& system : system_folders()) {
    if (within_either_form(resolved, system)) return refusal(codes::kLocationInSystem);
  }
  return std::nullopt;
}

std::optional<std::string> refused_install_location(const std::filesystem::path& resolved) {
  auto refusal = install_location_refusal(resolved);
  if (!refusal) return std::nullopt;
  return std::move(refusal->text);
}

bool holds_install_root(const std::filesystem::path& resolved, const Settings& settings) {
  for (const auto& root : resolved_install_roots(settings)) {
    if (is_within(root, resolved)) return true;
  }
  return false;
}

}  // namespace kestro::settings
