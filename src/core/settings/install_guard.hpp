#pragma once

// The install-root guard: every file operation on a game folder named by the UI first checks
// that the folder lies inside one of the install roots of the settings. It answers yes or no with
// a reason and returns no path: callers go on with the path as they received it.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch/refusal_codes.hpp"
#include "core/settings/settings.hpp"
#include "core/util/expected.hpp"

namespace kestro::settings {

// The `path` of every install location in list order (duplicates kept), then `installPath` when
// it is not empty and not the same path as one already listed. Built afresh on every call.
std::vector<std::filesystem::path> install_roots(const Settings& settings);

// Whether any component is "..".
bool has_parent_traversal(const std::filesystem::path& path);

// The canonical form of an absolute path: links followed for the part that exists, the missing
// rest appended as given. Fails with "Failed to resolve path: {}" (system error) when the existing
// part cannot be resolved, when a component that exists is a dangling or looping link (a later
// create would land wherever it points), or when looking at a component fails for any reason but
// its absence.
Expected<std::filesystem::path, std::string> resolve_path(const std::filesystem::path& path);

// Succeeds when `path` resolves inside a resolved install root (a root itself counts). The texts:
// "No install roots configured.", "Path must be absolute.", "Path contains parent directory
// traversal.", those of resolve_path, "Path is outside allowed install roots.". Relative roots,
// roots with "..", roots that do not resolve and roots that refused_install_location refuses
// (settings written by hand or before locations were checked may still name them) are skipped.
// Queries the file system on the calling thread; keeps nothing between calls.
Expected<void, std::string> validate_install_path(const std::filesystem::path& path, const Settings& settings);

// The same checks, answering the resolved path they accepted. An operation that goes on with it
// acts on exactly the folder that was checked, even if a link along the way changes afterwards.
Expected<std::filesystem::path, std::string> resolve_install_path(const std::filesystem::path& path,
                                                                  const Settings& settings);

// Whether `path` is `folder` or lies below it, component by component (both resolved).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// Why a resolved folder can never be an install location: it is the file-system root; it is or
// holds the user's home folder, a system folder (/etc, /usr, /bin, /sbin, /lib*, /boot, /dev,
// /proc, /sys, /var, /run) or a shared temporary folder (/tmp, /var/tmp, /dev/shm, an absolute
// $TMPDIR); or it lies inside a system folder, unless it lies inside a shared temporary folder,
// the home folder (which some systems keep in /var) or a folder of drives (/run/media, /media,
// /mnt), none of them being or holding a system folder itself. Every folder is compared also in
// its resolved form. A root there would let the guard admit (and a download, repair or uninstall
// write or remove) what the system and the user keep there. None when the folder may be a
// location.
std::optional<std::string> refused_install_location(const std::filesystem::path& resolved);

// The same verdict with its code, which the UI words in the player's language:
// LOCATION_IS_ROOT, LOCATION_HOLDS_HOME, LOCATION_HOLDS_SYSTEM, LOCATION_HOLDS_TEMP,
// LOCATION_IN_SYSTEM.
struct LocationRefusal {
  dispatch::RefusalCode code;
  std::string text;
};
std::optional<LocationRefusal> install_location_refusal(const std::filesystem::path& resolved);

// The records an install leaves in a game's folder, which make it one: its hash file and its
// version file.
inline constexpr std::array<std::string_view, 2> kInstallRecordNames = {".hashes.json", ".version.json"};

// Whether the folder `folder`, relative to the open folder `at` (AT_FDCWD for a path; an empty
// `folder` for `at` itself), holds an entry of either name, whatever kind of entry it is.
bool holds_install_record(int at, const std::filesystem::path& folder);

// The nearest folder at or above `path` (absolute, "." and ".." worked out) that an install made a
// game's folder: it holds the install's hash file (".hashes.json") or version file
// (".version.json"). None when no folder on the way up does. Queries the file system.
std::optional<std::filesystem::path> game_folder_at_or_above(const std::filesystem::path& path);

// Whether a resolved path is one of the install roots of `settings` or holds one (roots that the
// guard skips are skipped here too).
bool holds_install_root(const std::filesystem::path& resolved, const Settings& settings);

// The install roots the guard accepts paths under, resolved, in the order of install_roots.
std::vector<std::filesystem::path> resolved_install_roots(const Settings& settings);

}  // namespace kestro::settings
