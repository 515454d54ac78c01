#pragma once

// Folder trees deeper than any path can name, for the walks that must not care: a chain of
// folders made and removed through open folders. And a process that may open only a few more
// files, so that a walk keeping one open folder per level fails there as it would at the usual
// limit of a desktop session, only sooner.

#include <sys/resource.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace kestro::test {

// Deep enough that no path names its bottom (a path holds 4,096 bytes at most) and that a walk
// keeping a folder open per level runs out of descriptors under FewFreeFiles (at the usual limit
// of 1,024, such walks failed from 340 levels on).
inline constexpr std::size_t kDeepChain = 3'000;
// What the tests leave a walk: far fewer descriptors than kDeepChain levels, far more than a
// walk needs whatever the depth (and than the threads beside it use meanwhile).
inline constexpr std::size_t kFewFiles = 256;

// A chain of `depth` folders named "d" below `top` (made with its missing ancestors), and a
// file "leaf.txt" holding "leaf" in the deepest one.
void make_deep_chain(const std::filesystem::path& top, std::size_t depth);

// How many folders deep the chain below `top` goes (0 when `top` has no "d"), and whether its
// deepest folder holds the leaf file as make_deep_chain wrote it.
struct ChainShape {
  std::size_t depth = 0;
  bool leaf = false;
  bool operator==(const ChainShape&) const = default;
};
ChainShape deep_chain_shape(const std::filesystem::path& top);

// Removes `path` whatever its depth; nothing there is fine. For a test's clean-up.
void remove_deep(const std::filesystem::path& path);

// While one lives, this process may open only `more` files beyond those it has open: the soft
// limit is lowered, and put back at its end.
class FewFreeFiles {
 public:
  explicit FewFreeFiles(std::size_t more);
  ~FewFreeFiles();
  FewFreeFiles(const FewFreeFiles&) = delete;
  FewFreeFiles& operator=(const FewFreeFiles&) = delete;

 private:
  struct rlimit was_ {};
  bool limited_ = false;
};

}  // namespace kestro::test
