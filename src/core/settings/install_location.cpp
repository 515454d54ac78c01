/*
 * Compares two folder paths by their text alone: each is split into its root and names, and the
 * two lists must match, so the disk is not consulted.
 */
#include "core/settings/install_location.hpp"

#include <string_view>
#include <vector>

namespace kestro::settings {

namespace {

// The views point into `text`, which must outlive them; "/games//a/." gives "/", "games", "a".
std::vector<std::string_view> components(const std::string& text) {
  std::vector<std::string_view> out;
  std::string_view rest = text;
  if (rest.starts_with('/')) out.emplace_back("/");
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (name.empty()) continue;
    // A leading "." of a relative path is kept, every later one dropped.
    if (name == "." && !out.empty()) continue;
    out.push_back(name);
  }
  return out;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

}  // namespace kestro::settings
