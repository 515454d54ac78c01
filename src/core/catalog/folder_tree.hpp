#pragma once

// The file work behind moving and removing a game folder. Below the folder it starts from, an
// entry is never reached through a link: links are copied as links and removed as links. Every
// walk here holds a few open folders and no call per level, whatever the tree's depth
// (core/util/folder_walk.hpp).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/placed_files.hpp"
#include "core/util/expected.hpp"
#include "core/util/folder_fd.hpp"
#include "core/util/io_error.hpp"

namespace kestro::catalog {

// A way for tests to make one file operation fail as the system would. `before` is asked with
// the operation ("mkdir", "list", "copy", "link", "sync", "remove", "rename") and its path (the
// entry made, listed or removed; the source of a rename) before that operation runs; a nonzero
// errno answer fails it with that error instead.
struct TreeFaults {
  std::function<int(std::string_view operation, const std::filesystem::path& path)> before;
};

// The answer of `faults` for one operation (0 when there are none), for the steps around the
// tree operations that tests fail or cut off the same way.
int injected_fault(const TreeFaults* faults, std::string_view operation, const std::filesystem::path& path);

// Whether every entry below the folder `part` is also below `whole`, of the same kind: a file of
// the same size and modification time, a link with the same target, a folder whose entries are
// there in turn. Neither side is walked through a link. Tells a complete copy (and a copy whose
// source was partly removed since) from a source that changed after it was copied.
Expected<bool, util::IoError> entries_copied(const std::filesystem::path& part, const std::filesystem::path& whole);

// What a folder holds, as a walk that never follows a link sees it: every entry below it with
// its place in the tree, its kind, size and modification time, or a link's target. Two states of
// one folder taken at different times are equal only when nothing in it was added, removed or
// written in between. It grows with the number of entries, not with their depth.
struct TreeState {
  std::string entries;
  bool operator==(const TreeState&) const = default;
};
Expected<TreeState, util::IoError> tree_state(const std::filesystem::path& folder);

// The same of the open folder `folder`.
Expected<TreeState, util::IoError> tree_state(util::UniqueFd folder);

// Whether the two files hold the same bytes; a file missing on either side is not the same.
Expected<bool, util::IoError> same_file_content(const std::filesystem::path& a, const std::filesystem::path& b);

// Copies the folder `from` into `to` (created with its missing ancestors): folders, files with
// their permission bits and times, and links as links with the same target. Both sides are
// walked from open folders, so a link swapped in while the copy runs is never followed. Anything else (a
// FIFO, a socket, a device) fails the copy rather than being copied as a file or dropped. The
// first failure ends the copy and is returned; what was copied so far stays. On success
// everything copied has reached the disk.
Expected<void, util::IoError> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                                        const TreeFaults* faults = nullptr);

// copy_tree from the open folder `from` into the open folder `to` (`shown_from` and `shown_to`
// name them for the faults and the messages), both reached only through what was opened.
Expected<void, util::IoError> copy_folder_into(util::UniqueFd from, util::UniqueFd to,
                                               const std::filesystem::path& shown_from,
                                               const std::filesystem::path& shown_to,
                                               const TreeFaults* faults = nullptr);

// Removes `path` with everything below it; a link, also at the top, is removed itself. Every
// entry is reached from the open folder holding it, never through a link: a folder swapped for a
// link while the removal runs is removed as the link. The entry of the top folder named `last`
// (when not empty) goes after every other entry, so that a removal cut off part way leaves it.
// The first failure ends the removal and is returned; what was removed stays removed. A path
// that does not exist is a not-found error.
Expected<void, util::IoError> remove_tree(const std::filesystem::path& path, const TreeFaults* faults = nullptr,
                                          std::string_view last = {});

// What removing the placed files of a folder removed (or would remove), and what it kept.
struct PlacedRemoval {
  std::uint64_t bytes = 0;  // of the regular files
  std::uint64_t files = 0;  // files and links
  std::uint64_t dirs = 0;   // folders below the top one
  bool top_removed = false;
  std::uint64_t kept = 0;                  // entries kept (a kept folder counts once)
  std::vector<std::string> kept_examples;  // the first few, by relative path, folders with a "/"
};

// Removes from the folder `path` what `placed` names, and the folders that leave empty, the top
// one included: a listed file (or a link standing at its name or at a folder of the listed
// files), the launcher's folders with everything in them, a folder holding listed files once its
// listed files are gone. Everything else stays, and a folder holding it. With `measure_only`
// nothing is removed and `removal` tells what would be. Every entry is reached from the open
// folder holding it, never through a link. The first failure ends the removal and is returned;
// `removal` then tells what was removed before it.
Expected<void, util::IoError> remove_placed(const std::filesystem::path& path, const PlacedFiles& placed,
                                            bool measure_only, PlacedRemoval& removal,
                                            const TreeFaults* faults = nullptr);

// remove_placed in the open folder `top` (`shown` names it for the faults and the messages),
// leaving the folder itself, whoever removes it: `emptied` tells whether nothing is left in it.
Expected<void, util::IoError> remove_placed_in(util::UniqueFd top, const std::filesystem::path& shown,
                                               const PlacedFiles& placed, bool measure_only, PlacedRemoval& removal,
                                               bool& emptied, const TreeFaults* faults = nullptr);

// Renames the entry `from_name` of the open folder `from_parent` to `to_name` in the open folder
// `to_parent` when nothing stands there yet (EEXIST otherwise; EXDEV between two file systems),
// then flushes `to_parent`. `shown_from` names the entry for the faults ("rename").
Expected<void, util::IoError> rename_folder_at(int from_parent, const std::string& from_name, int to_parent,
                                               const std::string& to_name, const std::filesystem::path& shown_from,
                                               const TreeFaults* faults = nullptr);

}  // namespace kestro::catalog
