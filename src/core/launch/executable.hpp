#pragma once

// Which program file to start for an installed game: the user's own choice, then what the
// content repository names, then the known program names, then a look through the install folder.

#include <filesystem>

#include "core/launch/launch_error.hpp"
#include "core/util/expected.hpp"

namespace kestro::catalog {
struct Game;
}  // namespace kestro::catalog

namespace kestro::launch {

enum class Candidate : std::uint8_t { Use, TryNext, PermissionDenied };

// A regular file (links followed) is used; anything else is passed over, except that a denied
// metadata query ends the resolution.
Candidate check_executable_candidate(const std::filesystem::path& path);

// Nothing is logged here; the callers report the reason.
Expected<std::filesystem::path, ExecutableError> resolve_game_executable(const catalog::Game& game);

}  // namespace kestro::launch
