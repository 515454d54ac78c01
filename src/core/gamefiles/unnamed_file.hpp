#pragma once

// Files made without a name (O_TMPFILE) and named once their content is verified. A download
// writes each object into such a file and links it at its final path only after its digest
// matched: a half-written file never has a name, a crash leaves nothing behind (the system frees
// an unnamed file with its last handle), and placing it costs one link instead of a name in the
// temporary folder that is then moved, which on a journalled filesystem changes two folders.
//
//   auto folder = UnnamedFileFolder::open(temp_dir);  // null: the system cannot, use named files
//   auto fd = folder->make_file();                     // written and hashed ...
//   link_unnamed_file(*fd, install_dir / "data/a.bin");

#include <filesystem>
#include <memory>

#include "core/util/expected.hpp"

namespace kestro::gamefiles {

// A folder in which unnamed files are made. Its handle is held open: where such a file lives
// before it is named does not matter (it has no name there), so a folder replaced meanwhile can
// do no harm; at worst the link finds another filesystem and the caller names the file the usual
// way.
class UnnamedFileFolder {
 public:
  // The folder, once a file made in it could be linked: null where the filesystem has no unnamed
  // files or the system does not let their owner link them (kernels before 6.10, without the
  // right to link any open file). Blocking.
  static std::shared_ptr<const UnnamedFileFolder> open(const std::filesystem::path& folder);

  explicit UnnamedFileFolder(int fd) noexcept : fd_(fd) {}
  UnnamedFileFolder(const UnnamedFileFolder&) = delete;
  UnnamedFileFolder& operator=(const UnnamedFileFolder&) = delete;
  ~UnnamedFileFolder();

  // A new unnamed file open for writing (mode 0644 less the umask); errno on failure.
  Expected<int, int> make_file() const;

 private:
  int fd_;
};

// Gives the open unnamed file `fd` the name `target`, which must not exist; 0 or errno (EEXIST
// when a name stands there, ENOENT when its folder is missing, EXDEV across filesystems).
int link_unnamed_file(int fd, const std::filesystem::path& target);

}  // namespace kestro::gamefiles
