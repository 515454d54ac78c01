#include "core/settings/export_guard.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/settings/app_dirs.hpp"
#include "core/settings/install_guard.hpp"
#include "core/util/utf8.hpp"

namespace kestro::settings {

namespace {

namespace fs = std::filesystem;

// An absolute path with "." and ".." worked out and no trailing separator; empty for a relative
// one, which names no place of its own.
fs::path plain(const fs::path& path) {
  if (!path.is_absolute()) return {};
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// The path as given and as its links resolve (when they do), the same path at most once.
std::vector<fs::path> forms_of(const fs::path& path) {
  std::vector<fs::path> forms;
  const fs::path given = plain(path);
  if (given.empty()) return forms;
  forms.push_back(given);
  if (auto resolved = resolve_path(given); resolved && plain(*resolved) != given) forms.push_back(plain(*resolved));
  return forms;
}

bool within_any(const std::vector<fs::path>& paths, const std::vector<fs::path>& folders) {
  for (const auto& path : paths) {
    for (const auto& folder : folders) {
      if (is_within(path, folder)) return true;
    }
  }
  return false;
}

// The nearest folder at or above the path that holds a game, in the resolved form when the path
// has one.
std::optional<fs::path> game_folder_around(const std::vector<fs::path>& forms) {
  for (const auto& form : forms) {
    if (auto game = game_folder_at_or_above(form)) return game;
  }
  return std::nullopt;
}

std::string shown(const fs::path& path) { return util::to_valid_utf8(path.native()); }

}  // namespace

std::optional<dispatch::Rejection> export_destination_refusal(const fs::path& destination) {
  const std::vector<fs::path> forms = forms_of(destination);
  if (forms.empty()) return std::nullopt;
  const LauncherPlaces own = launcher_places();
  for (const auto& folder : own.folders) {
    const std::vector<fs::path> folder_forms = forms_of(folder);
    if (folder_forms.empty() || !within_any(forms, folder_forms)) continue;
    return dispatch::refusal<dispatch::codes::kExportIntoLauncherFolder>(shown(destination), shown(folder));
  }
  for (const auto& file : own.files) {
    const std::vector<fs::path> file_forms = forms_of(file);
    if (std::ranges::find_first_of(forms, file_forms) == forms.end()) continue;
    return dispatch::refusal<dispatch::codes::kExportIntoLauncherFolder>(shown(destination), shown(file.parent_path()));
  }
  if (auto game = game_folder_around(forms)) {
    return dispatch::refusal<dispatch::codes::kExportIntoGameFolder>(shown(destination), shown(*game));
  }
  return std::nullopt;
}

}  // namespace kestro::settings
