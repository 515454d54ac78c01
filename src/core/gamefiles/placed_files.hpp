#pragma once

// What a download placed in an install folder, read from the folder's records for an uninstall.

#include <filesystem>
#include <string>

#include "core/catalog/placed_files.hpp"
#include "core/util/expected.hpp"

namespace kestro::gamefiles {

// Every file the hash file lists, the hash file, ".version.json", "VERSION" and the game's own
// version file, and the temporary folder ".kestro_tmp" as a whole. A folder without a hash file
// has only the records; a hash file that cannot be read is an error (what is the game's would
// be unknown).
Expected<catalog::PlacedFiles, std::string> placed_files(const std::filesystem::path& install_dir);

}  // namespace kestro::gamefiles
