#pragma once

// The way down a folder tree of any depth: a fixed number of open descriptors and no recursion,
// so a tree nested tens of thousands of folders deep (made by a game, a tool or someone who wants
// the launcher to fail) is walked like any other, where a walk holding one open folder per level
// runs out of descriptors and one calling itself per level runs out of stack.
//
// A walk keeps a stack of levels, one per folder it is in, each with the names of that folder it
// has still to visit (read at once when the level is entered). Only the deepest levels keep their
// folders open; a level above them is opened again through ".." of the level below when the walk
// comes back to it, and must then be the folder it was. Every name is reached from the open
// folder holding it, never through a path, so neither a path's length nor a link swapped in
// while the walk runs leads the walk anywhere else.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/expected.hpp"
#include "core/util/folder_fd.hpp"
#include "core/util/io_error.hpp"

namespace kestro::util {

// How a walk opens a folder it meets: never through a link.
inline constexpr int kWalkFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the open folder `fd` but "." and "..", sorted (so that two walks of an unchanged
// folder meet its entries in the same order). Answers the errno of a failure.
Expected<std::vector<std::string>, int> folder_names(int fd);

// The stack of a walk. It can walk several trees side by side, level for level (a copy walks its
// source and its target, a comparison two folders): the names to visit are those of the first
// side.
class FolderStack {
 public:
  // How many of the deepest levels keep their folders open.
  static constexpr std::size_t kLevelsKeptOpen = 16;

  explicit FolderStack(std::size_t sides = 1) : sides_(sides) {}

  // Enters a level: `folders` holds its open folder on each side, opened by the caller (the tops,
  // or the entry `name` of the deepest level's folders). Lists the first side's folder. On a
  // failure the stack is as it was.
  Expected<void, IoError> push(std::vector<UniqueFd> folders, std::string name = {});
  Expected<void, IoError> push(UniqueFd folder, std::string name = {});
  // Enters the entry `name` of the deepest level on every side, opened with kWalkFolderFlags.
  Expected<void, IoError> enter(const std::string& name);
  // Leaves the deepest level. When the level above was closed, its folders are opened again
  // through ".."; one that is no longer the folder it was (the tree was moved while it was
  // walked) fails with ESTALE, and so does the walk.
  Expected<void, IoError> pop();

  bool empty() const noexcept { return levels_.empty(); }
  std::size_t depth() const noexcept { return levels_.size(); }
  // The deepest level's open folder on one side.
  int fd(std::size_t side = 0) const noexcept { return levels_.back().folders[side].get(); }
  // The name the deepest level was entered by (empty for the top).
  const std::string& name() const noexcept { return levels_.back().name; }
  // The deepest level's path below the top: its names joined with "/", empty for the top.
  const std::string& relative() const noexcept { return relative_; }
  // The path of the entry `name` of the deepest level (the level itself for an empty name) below
  // `top`, the path the caller knows the top by: for messages, never opened.
  std::filesystem::path shown(const std::filesystem::path& top, std::string_view name) const;
  // The next name to visit in the deepest level, nullptr when every one was given. The pointer
  // is valid until the next push, enter or pop.
  const std::string* next();
  // Makes `name` the last of the deepest level's names still to visit, when it is one of them.
  void visit_last(std::string_view name);

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
  };
  struct Level {
    std::vector<UniqueFd> folders;  // empty while closed
    std::vector<Identity> ids;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::string name;
    std::size_t relative_size = 0;  // of relative_ before this level was entered
  };

  std::size_t sides_;
  std::vector<Level> levels_;
  std::string relative_;
};

// Walks on from the levels on `stack` (the top pushed by the caller) until it is empty:
// `visit(name, st)` for each entry of the deepest level, with the entry's own metadata (a link is
// not followed; an entry gone since it was listed is passed over), which may enter it (push,
// enter); `left(name)` once a level is done and left, with the name it was entered by (empty for
// the top). Both answer Expected<bool, IoError>: false ends the walk at once and answers false,
// an error ends it with that error.
template <class Visit, class Left>
Expected<bool, IoError> walk_stack(FolderStack& stack, Visit&& visit, Left&& left) {
  while (!stack.empty()) {
    const std::string* next = stack.next();
    if (!next) {
      const std::string name = stack.name();
      if (auto up = stack.pop(); !up) return unexpected(std::move(up.error()));
      auto on = left(name);
      if (!on) return unexpected(std::move(on.error()));
      if (!*on) return false;
      continue;
    }
    const std::string name = *next;
    struct stat st {};
    if (::fstatat(stack.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return unexpected(IoError::from_errno(errno));
    }
    auto on = visit(name, st);
    if (!on) return unexpected(std::move(on.error()));
    if (!*on) return false;
  }
  return true;
}

// Asked before each step of a walk that changes something or lists a folder, with the step
// ("list", "remove") and the path of its entry as FolderStack::shown makes it: a nonzero errno
// answer fails the step with that error instead. Tests fail steps with it as the system would.
using WalkHook = std::function<int(std::string_view operation, const std::filesystem::path& path)>;

// Removes `path` with everything below it, whatever its depth; a link, also at the top, is
// removed itself. Every entry is reached from the open folder holding it, never through a link: a
// folder swapped for a link while the removal runs is removed as the link. The entry of the top
// folder named `last` (when not empty) goes after every other entry, so that a removal cut off
// part way leaves it. The first failure ends the removal and is returned; what was removed stays
// removed. A path that does not exist is a not-found error.
Expected<void, IoError> remove_tree(const std::filesystem::path& path, const WalkHook* before = nullptr,
                                    std::string_view last = {});

// Removes the folder `name` of the open folder `parent` with everything below it, as remove_tree
// does, but only while the name leads to the folder `expected`, which is checked before anything
// goes and again before the folder itself goes: a folder found there that is another (replaced
// meanwhile, or a link) fails with ESTALE and, when found first, is left whole. `shown` names the
// folder for `before`.
Expected<void, IoError> remove_folder_at(int parent, const std::string& name, FileId expected,
                                         const std::filesystem::path& shown, const WalkHook* before = nullptr,
                                         std::string_view last = {});

}  // namespace kestro::util
