#pragma once

// Folders under which games are installed. The settings record keeps the list and, beside it,
// the current install folder `installPath`.

#include <filesystem>
#include <string>

#include "core/json/codec.hpp"

namespace kestro::settings {

struct InstallLocation {
  // "default" for the entry the launcher creates itself, else a UUID v4 text.
  std::string id;
  std::string name;
  // Stored as given: neither made absolute nor canonical.
  std::filesystem::path path;
  bool is_default = false;
  bool operator==(const InstallLocation&) const = default;
};
constexpr auto json_record(const InstallLocation*) {
  using R = InstallLocation;
  return json::record<R>("InstallLocation", json::field("id", &R::id), json::field("name", &R::name),
                         json::field("path", &R::path), json::field("isDefault", &R::is_default));
}

// "Kestro" in the local application-data folder; empty when there is no such folder (no
// XDG_DATA_HOME and no HOME), in which case the install folder stays empty and the commands that
// answer it fail with "Data directory not found". Computed on every call; nothing is created.
std::filesystem::path default_install_dir();

// Path equality by components: the root and the names must match exactly, while repeated and
// trailing separators and "." components after the first do not count; ".." is a name of its
// own and is not resolved. So "/games" equals "/games/" and "/games/." but neither "/Games" nor
// "/other/../games".
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

struct Settings;

// Restores the invariants every reader relies on: at least one location, exactly one default
// (the first one marked, else the first), and a non-empty `installPath` and default path (an
// empty one is filled from the other, or both from `default_install_dir`). Two differing
// non-empty paths are left as they are.
void normalize_install_locations(Settings& settings);

}  // namespace kestro::settings
