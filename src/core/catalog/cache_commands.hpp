#pragma once

// "Clear cache": what the catalogue fetched and can fetch again goes, what the player chose stays.

#include <string>

#include "core/dispatch/command.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/expected.hpp"

namespace kestro::catalog {

class NewsCacheState;
class ServerStatusCacheState;

// Removes each game's assets folder (<data dir>/repositories/<uid>/data: its pictures, its
// release information and their record), each under the game's asset lock, and a game's folder
// left empty; then empties the news and server-status caches, in memory and on disk. Each game's
// settings file stays, with what the player chose in it (the install folder, graphics, server,
// accent colour, auto-update), and so does the copy of the repository index that lists the games
// offline. No link is followed: a link standing for a game's folder is left alone, one standing
// for its assets folder is removed as a link. Fails with "Data directory not found" without a data
// directory, and with the system's error text at the first removal that fails (what was removed
// stays removed).
Task<Expected<void, std::string>> clear_assets_cache(Runtime& rt, NewsCacheState& news, ServerStatusCacheState& status);

// Adds clear_assets_cache to the table.
void register_cache_commands(dispatch::CommandTable& table);

}  // namespace kestro::catalog
