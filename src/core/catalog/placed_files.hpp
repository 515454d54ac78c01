#pragma once

// What the launcher placed in an install folder, as the folder's own records list it. An
// uninstall removes that and nothing else: a folder the player chose may hold files of theirs
// from before the install, and the game or the player may add more.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/util/expected.hpp"

namespace kestro::catalog {

struct PlacedFiles {
  // Files by their path relative to the install folder, "/" between names.
  std::unordered_set<std::string> files;
  // Folders that are the launcher's with everything in them (its temporary folder).
  std::unordered_set<std::string> trees;
  // The listed file (at the top) that lists the others: removed after them, so that an
  // uninstall cut off part way can be taken up again.
  std::string last;
};

// Reads what the launcher placed in an install folder. The game files subsystem, which writes
// the records, sets the reader when it is set up; the answer's error is a display text.
class PlacedFilesReader {
 public:
  using Read = std::function<Expected<PlacedFiles, std::string>(const std::filesystem::path& install_dir)>;

  void set(Read read);
  // Without a reader set: nothing is known to be the launcher's.
  Expected<PlacedFiles, std::string> read(const std::filesystem::path& install_dir) const;

 private:
  mutable std::mutex mu_;
  Read read_;
};

}  // namespace kestro::catalog
