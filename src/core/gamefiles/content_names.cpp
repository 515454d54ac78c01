/*
 * Checks and normalizes the hashes and relative paths that a manifest names, by plain ASCII
 * comparison, so the result does not depend on the locale.
 */
#include "core/gamefiles/content_names.hpp"

#include <algorithm>

namespace kestro::gamefiles {

namespace {

constexpr std::size_t kContentHashLength = 40;

bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_content_hash(std::string_view text) noexcept {
  return text.size() == kContentHashLength && std::all_of(text.begin(), text.end(), is_lower_hex);
}

bool normalize_content_hash(std::string& text) noexcept { return normalize_content_hash(std::span<char>(text)); }

bool normalize_content_hash(std::span<char> text) noexcept {
  if (text.size() != kContentHashLength) return false;
  // Checked in full before the first write, so that refused text is left untouched.
  for (char c : text) {
    if (!is_lower_hex(c) && !(c >= 'A' && c <= 'F')) return false;
  }
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return true;
}

bool normalize_manifest_path(std::string& path) noexcept {
  // A NUL ends the name the system sees: "..\0x" would name the parent folder.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  // Done before the checks below, so they see one separator: "\srv" is refused as absolute and
  // "a\..\b" for its ".." component.
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.front() == '/') return false;
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (path.size() >= 2 && path[1] == ':' && is_letter(path[0])) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Only a whole component counts: "a..b" passes, "a/.." does not.
    if (std::string_view(path).substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace kestro::gamefiles
