#pragma once

// Folder and volume utilities of the UI: the totals of a game folder, the space of a volume, and
// showing a folder in the desktop's file manager.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "core/runtime/runtime.hpp"
#include "core/settings/settings.hpp"
#include "core/util/expected.hpp"

namespace kestro::dispatch {
class CommandTable;
}  // namespace kestro::dispatch

namespace kestro::folders {

inline constexpr std::string_view kUtilsLogTarget = "kestro_launcher_lib::commands::utils";

struct FolderSize {
  // Bytes of the files counted (of the target for a link).
  std::uint64_t size = 0;
  // Non-folder entries at every depth, broken links included.
  std::uint64_t file_count = 0;
  // Folders below the starting one at every depth, links to folders included.
  std::uint64_t dir_count = 0;
  bool operator==(const FolderSize&) const = default;
};
constexpr auto json_record(const FolderSize*) {
  using R = FolderSize;
  return json::record<R>("FolderSize", json::field("size", &R::size), json::field("fileCount", &R::file_count),
                         json::field("dirCount", &R::dir_count));
}

struct DiskSpaceInfo {
  // Free bytes the calling user may use.
  std::uint64_t available = 0;
  std::uint64_t total = 0;
  // Total minus all free bytes, 0 when the free bytes exceed the total.
  std::uint64_t used = 0;
};
constexpr auto json_record(const DiskSpaceInfo*) {
  using R = DiskSpaceInfo;
  return json::record<R>("DiskSpaceInfo", json::field("available", &R::available), json::field("total", &R::total),
                         json::field("used", &R::used));
}

// Walks a folder of any depth with a few open folders and no recursion. A link counts as what it
// points to and is never entered: a folder inside the tree is counted where it stands (so once),
// one outside it is not the game's; no folder is entered twice (one mounted inside itself). A
// folder that cannot be listed fails the walk with "Failed to read directory {}: {}". A file whose
// metadata cannot be read (a broken link) counts with length 0.
Expected<FolderSize, std::string> calculate_folder_size(const std::filesystem::path& folder);

// The totals of a path inside the install roots of `settings`: the guard's texts when it lies
// outside; zero totals when it does not exist; the system error text when it cannot be looked
// at for another reason (access denied is not an empty folder); a file counts as one.
Expected<FolderSize, std::string> folder_size_in_roots(const std::filesystem::path& path,
                                                       const settings::Settings& settings);

// The same with the settings read from the file (the defaults when that fails). The walk runs on
// the calling worker.
Task<Expected<FolderSize, std::string>> folder_size_for_path(Runtime& rt, std::string path);

// The space of the volume holding `path`, or of its nearest existing ancestor when it does not
// exist (the working folder for a relative path none of whose ancestors exists). Any path is
// accepted. Fails with "Failed to get disk space for {}" naming the folder asked, or with the
// system error text when the working folder is needed and unknown.
Expected<DiskSpaceInfo, std::string> disk_space_for_path(const std::filesystem::path& path);

// Shows a folder inside the install roots in the file manager (xdg-open, the path as its one
// argument). Fails with the guard's texts, "Path does not exist: {}", or the system error text
// when the program cannot be started; does not wait for it.
Task<Expected<void, std::string>> open_folder(Runtime& rt, std::string path);

// Adds open_folder, get_folder_size and get_disk_space to the launcher's table.
void register_utility_commands(dispatch::CommandTable& table);

}  // namespace kestro::folders
