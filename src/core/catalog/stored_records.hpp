#pragma once

// The games' stored records as the disk holds them at start, before the game list, which waits
// for the index's answer over the network: each game's stored install folder (its settings file
// under <data dir>/repositories) and the name the last index kept on disk gives it. Whose folder
// is whose is told by these, so work in a game's folder asked for in a launcher's first moments
// (an uninstall, a repair, a move by a tool, offline or with a slow host) answers as fast as the
// disk allows, and still never goes by a folder's own records alone.

#include <vector>

#include "core/catalog/repo_state.hpp"
#include "core/runtime/load_latch.hpp"
#include "core/runtime/runtime.hpp"

namespace kestro::catalog {

// Every game with a settings file or a name in the cached index, in no particular order; a
// game's name is its uid where the cached index does not name it. A settings file or a cached
// index that cannot be read is passed over with a WARN. Reads the disk; run it on the blocking
// pool.
std::vector<StoredFolder> read_stored_records();

// Reads them on the blocking pool into `state`, then drops `read` (begun with
// begin_stored_records_read), letting the folder work through.
Task<void> load_stored_records(Runtime& rt, RepoState& state, runtime::LoadLatch::Ticket read);

}  // namespace kestro::catalog
