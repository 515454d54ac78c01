#pragma once

// Each running copy of a game built on the AIR runtime needs an application id of its own, or
// the runtime refuses to start a second copy. Before a launch the id in the install folder's
// descriptor (META-INF/AIR/application.xml) is given the instance number as a suffix.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Rewrites the descriptor under the working directory when there is one (atomically); failures
// are logged at WARN and never stop a launch.
void prepare_descriptor(const std::filesystem::path& working_directory, std::uint32_t instance_number);

}  // namespace kestro::instances
