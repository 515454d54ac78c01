#pragma once

// Each running copy of a game built on the AIR runtime needs an application id of its own, or
// the runtime refuses to start a second copy. Before a launch the id in the install folder's
// descriptor (META-INF/AIR/application.xml) is given the instance number as a suffix. It is the
// launch's one write in a game's folder, and passes the folder gate as every such write does.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::catalog {
class RepoState;
}  // namespace kestro::catalog

namespace kestro::instances {

struct DescriptorRewrite {
  std::string old_id;
  std::string new_id;
  std::string text;  // the whole new descriptor
};

// The id for an instance: the base (the old id without a trailing "-<unsigned 32-bit number>")
// for instance numbers 0 and 1, else the base, "-" and the number.
std::string descriptor_id_for_instance(std::string_view old_id, std::uint32_t instance_number);

// The descriptor text with the first <id>...</id> given the instance's id; none when the text has
// no such element in that order or the id is already right.
std::optional<DescriptorRewrite> rewrite_descriptor(std::string_view text, std::uint32_t instance_number);

// The descriptor's path under a working directory.
std::filesystem::path descriptor_path(const std::filesystem::path& working_directory);

// Rewrites the descriptor of the open game folder `game_folder`, when it has one, atomically and
// relative to it: the descriptor's folder is reached from there name by name without following a
// link, and the descriptor read and replaced there (a link at its name is replaced, never written
// through). Failures are logged at WARN.
void rewrite_descriptor_in(int game_folder, std::uint32_t instance_number);

// Rewrites the descriptor under the working directory (the game's stored install path) when there
// is one, only through the game's own folder as every write in a game's folder passes the folder
// gate: the folder is claimed there for the game as its own (inside an install location, no other
// game's and named by no other game's records), opened from the root without following a link,
// and must be what the working directory's name leads to itself, not a link. Otherwise the
// descriptor is left as it is and a WARN says why; nothing here stops a launch. `repo` none: the
// folder cannot be checked, and the descriptor is left too.
void prepare_descriptor(catalog::RepoState* repo, std::string_view game_uid,
                        const std::filesystem::path& working_directory, std::uint32_t instance_number);

}  // namespace kestro::instances
