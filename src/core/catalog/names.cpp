/*
 * Tests names and relative paths purely as text and joins path texts. Nothing here looks at the
 * disk.
 */
#include "core/catalog/names.hpp"

#include <fmt/format.h>

#include "core/catalog/errors.hpp"

namespace kestro::catalog {

bool is_plain_folder_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return true;
}

Expected<void, util::IoError> check_game_uid(std::string_view uid) {
  if (is_plain_folder_name(uid)) return {};
  return unexpected(invalid_input(fmt::format("Invalid game uid (not a plain folder name): {:?}", uid)));
}

bool is_contained_relative_path(std::string_view path) noexcept {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  std::size_t start = 0;
  bool first = true;
  // With "<=" a path ending in a separator gets one last, empty part, which passes. The last part
  // has end == size, so start becomes size + 1 and the loop stops. "a/../b" yields "a", then ".."
  // and fails.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return false;
    // "C:" as the first component is a drive of the game's own platform.
    if (first && part.size() == 2 && part[1] == ':') return false;
    if (part.find('\0') != std::string_view::npos) return false;
    first = false;
    start = end + 1;
  }
  return true;
}

std::string join_names(std::string_view base, std::initializer_list<std::string_view> names) {
  std::size_t size = base.size();
  // One byte more per name for its separator, so that the appends below don't reallocate.
  for (std::string_view name : names) size += name.size() + 1;
  std::string out;
  out.reserve(size);
  out += base;
  for (std::string_view name : names) {
    // An empty base or one ending in "/" gets no separator: "/d/" with "a" and "b" gives "/d/a/b".
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
  }
  return out;
}

}  // namespace kestro::catalog
