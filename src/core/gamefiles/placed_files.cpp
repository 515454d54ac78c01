#include "core/gamefiles/placed_files.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/gamefiles/manifest.hpp"
#include "core/gamefiles/version_file.hpp"

namespace kestro::gamefiles {

Expected<catalog::PlacedFiles, std::string> placed_files(const std::filesystem::path& install_dir) {
  catalog::PlacedFiles placed;
  placed.files = {std::string(kHashFileName), std::string(kVersionFileName), std::string(kClientVersionFileName),
                  game_version_file(install_dir).lexically_relative(install_dir).generic_string()};
  placed.trees = {std::string(kInstallTempFolderName)};
  placed.last = std::string(kHashFileName);
  // Only the launcher's own hash file says what is the game's: a link in its place is not read.
  struct stat st {};
  if (::lstat((install_dir / kHashFileName).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return placed;
  auto text = read_hash_file_text(install_dir);
  if (!text) return unexpected(fmt::format("Cannot tell the game's files: {}", text.error().text()));
  if (!*text) return placed;
  auto manifest = parse_game_manifest(**text);
  if (!manifest) {
    return unexpected(fmt::format("Cannot tell the game's files: {}: {}", kHashFileName, manifest.error().text()));
  }
  for (const auto& [name, fragment] : *manifest) {
    for (const auto& [path, file] : fragment.files) {
      // Listed paths are normalised by the reader; "a//b" and "a/./b" name the file "a/b".
      placed.files.insert(std::filesystem::path(path).lexically_normal().generic_string());
    }
  }
  return placed;
}

}  // namespace kestro::gamefiles
