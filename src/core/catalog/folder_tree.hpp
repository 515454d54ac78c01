#pragma once

// The file work behind moving and removing a game folder, done in folders claimed and opened at
// the folder gate (folder_gate.hpp). Below the folder it starts from, an entry is never reached
// through a link: links are copied as links and removed as links. Every walk here holds a few
// open folders and no call per level, whatever the tree's depth (core/util/folder_walk.hpp).
//
// A removal removes only what the launcher can show is its own, and the folders that leaves
// empty: what a game's hash file lists (with the launcher's own records and temporary folder),
// or what a copy took from the folder, while it is still as the copy found it. Anything else
// stays, and so does a folder holding it, and the removal says what it kept.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/catalog/placed_files.hpp"
#include "core/util/expected.hpp"
#include "core/util/folder_fd.hpp"
#include "core/util/io_error.hpp"

namespace kestro::catalog {

class GameFolder;

// A way for tests to make one file operation fail as the system would. `before` is asked with
// the operation ("mkdir", "list", "copy", "link", "sync", "compare", "read", "remove", "rename")
// and its path (the entry made, listed, compared or removed; the source of a rename) before that
// operation runs ("read": before each block of a file's bytes a comparison reads); a nonzero errno
// answer fails it with that error instead.
struct TreeFaults {
  std::function<int(std::string_view operation, const std::filesystem::path& path)> before;
  // The moment a copy or a settling begins (file_clock_now when none). A file's change time cannot
  // be set back, so a test puts this moment ahead of the files it has just written to have them
  // count as changed well before it.
  std::function<struct timespec()> now{};
};

// The answer of `faults` for one operation (0 when there are none), for the steps around the
// tree operations that tests fail or cut off the same way.
int injected_fault(const TreeFaults* faults, std::string_view operation, const std::filesystem::path& path);

// The file systems stamp a change with a clock that moves a tick (a few milliseconds) at a time,
// and some keep times to a second or two: two writes in one tick leave a file's change time as the
// first left them. A file's modification time tells nothing for sure, since any program may set it
// back; its change time (st_ctim) no program can set, and it tells a later change from an earlier
// one when the file was changed well before it was looked at. The moment a copy or a look begins,
// by that clock.
struct timespec file_clock_now() noexcept;
// The same, or the moment `faults` gives.
struct timespec file_clock_now(const TreeFaults* faults);

// Whether a file whose change time is `changed` was changed too near the moment `since`
// (file_clock_now) for that time to tell a change after it: within a margin that covers the
// clock's tick, a small step of the clock and file systems with times to two seconds, or later.
bool written_near(const struct timespec& changed, const struct timespec& since) noexcept;

// One entry as a copy (or a look) found it: its kind, its identity, and for a file its size,
// modification and change times, for a link its target. An entry still the same has all of them
// unchanged: a file written since has another change time (whatever its modification time was set
// back to), one replaced (renamed over) another identity; but a file changed near the moment it
// was stamped (`recent`) may have been written again in the same tick, and only its bytes tell.
struct EntryStamp {
  mode_t kind = 0;  // the S_IFMT bits
  util::FileId id;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  std::string link;
  bool recent = false;
};
// Entries by their path relative to the folder, "/" between names.
using EntryStamps = std::unordered_map<std::string, EntryStamp>;

// What shows that an entry below a game folder is the launcher's to remove; an entry either
// shows goes.
struct RemovalProof {
  // Listed by the game's hash file: the game's files, the launcher's own records and temporary
  // folder (see PlacedFiles).
  const PlacedFiles* placed = nullptr;
  // Taken by a copy that is now the game's (or seen alike on both sides of a move): each goes only
  // while it is as it was then, a recent file only once its bytes are those of the copy; looked at
  // again right before it goes, after any comparison of its bytes.
  const EntryStamps* copied = nullptr;
  // The entry of the top folder removed after every other (when not empty), so that a removal cut
  // off part way still shows whose folder it was.
  std::string last;
  // The open folder holding the copy (or the other side), at the same relative paths: what a
  // recent file's bytes are compared with. None (-1): a recent file stays.
  int copy = -1;
};

// What a removal removed (or would remove), and what it kept.
struct ProvenRemoval {
  std::uint64_t bytes = 0;  // of the regular files
  std::uint64_t files = 0;  // files and links
  std::uint64_t dirs = 0;   // folders below the top one
  bool top_removed = false;
  std::uint64_t kept = 0;                  // entries kept (a kept folder counts once)
  std::vector<std::string> kept_examples;  // the first few, by relative path, folders with a "/"
};

// "Kept {n} item(s) {why} in {folder}: {the first few} and {m} more": what a removal kept, for
// the log and the tools.
std::string kept_text(const ProvenRemoval& removal, std::string_view why, std::string_view folder);

// A removal that failed part way: what it removed before the failure, and the failure.
using RemovalFailure = std::pair<ProvenRemoval, util::IoError>;

// Removes from the claimed, open game folder what `proof` shows is the launcher's, and the
// folders that leaves empty; the folder itself goes once nothing is left in it, while its name
// still leads to the folder opened. The first failure ends the removal.
// What it kept is named as the folder is once the removal is done, so that what was written into
// it meanwhile (into a folder already walked) is named too.
Expected<ProvenRemoval, RemovalFailure> remove_proven(const GameFolder& folder, const RemovalProof& proof,
                                                      const TreeFaults* faults = nullptr);

// Names in `removal` what the folder kept, as it is now: what `proof` does not show is the
// launcher's (a folder of it counts once). For a caller with more to do after remove_proven, which
// may be written into meanwhile. It reads no file's bytes: a recent file still there is named (the
// removal, which compares them, left it because they differ or could not be read).
void name_what_is_left(const GameFolder& folder, const RemovalProof& proof, ProvenRemoval& removal);

// What remove_proven would remove from the folder at `path` (opened from the root down without a
// link) with the proof of `placed`, and what it would keep; nothing is removed.
Expected<ProvenRemoval, util::IoError> measure_placed(const std::filesystem::path& path, const PlacedFiles& placed);

// What a folder holds, as a walk that never follows a link sees it: every entry below it with
// its place in the tree, its kind, size, modification and change times, or a link's target. Two
// states of one folder taken at different times are equal only when nothing in it was added,
// removed or written in between, its times set back or not. It grows with the number of entries,
// not with their depth.
struct TreeState {
  std::string entries;
  bool operator==(const TreeState&) const = default;
};
Expected<TreeState, util::IoError> tree_state(const GameFolder& folder);

// The entries below `part` that `whole` holds alike (a file of the same size and modification
// time, a link with the same target, a folder, entered in turn), stamped as they are in `part`,
// a file changed near `since` (written_near) as recent;
// `all` tells whether every entry of `part` is among them. Neither side is walked through a link.
// Tells a complete copy (and a copy whose source was partly removed since) from a source that
// changed after it was copied, and what of one side the other holds.
struct Alike {
  bool all = true;
  EntryStamps entries;
};
Expected<Alike, util::IoError> entries_alike(const GameFolder& part, const GameFolder& whole,
                                             const struct timespec& since);

// Whether the two open folders hold files named `name` (not links) with the same bytes; a file
// missing on either side is not the same.
Expected<bool, util::IoError> same_file_content(const GameFolder& a, const GameFolder& b, std::string_view name);

// Copies everything in the open game folder `from` into the open folder `to` (`shown_to` names it
// for the faults and the messages): folders, files with their permission bits and times, and links
// as links with the same target. Both sides are walked from open folders, so a link swapped in while
// the copy runs is never followed. Anything else (a FIFO, a socket, a device) fails the copy rather
// than being copied as a file or dropped. The first failure ends the copy and is returned; what was
// copied so far stays. On success everything copied has reached the disk, and the answer stamps
// every entry of `from` as the copy found it, a file changed near `started` (file_clock_now, read
// before the copy began) as recent.
Expected<EntryStamps, util::IoError> copy_game_folder(const GameFolder& from, util::UniqueFd to,
                                                      const std::filesystem::path& shown_to,
                                                      const struct timespec& started,
                                                      const TreeFaults* faults = nullptr);

// Renames the entry `from_name` of the open folder `from_parent` to `to_name` in the open folder
// `to_parent` when nothing stands there yet (EEXIST otherwise; EXDEV between two file systems),
// then flushes `to_parent`. `shown_from` names the entry for the faults ("rename").
Expected<void, util::IoError> rename_folder_at(int from_parent, const std::string& from_name, int to_parent,
                                               const std::string& to_name, const std::filesystem::path& shown_from,
                                               const TreeFaults* faults = nullptr);

}  // namespace kestro::catalog
