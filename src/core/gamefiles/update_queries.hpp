#pragma once

// What the game page asks about an installation: whether it is behind the latest release and how
// many bytes an install or an update needs.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/catalog/repo_state.hpp"
#include "core/gamefiles/manifest.hpp"
#include "core/json/codec.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/expected.hpp"
#include "core/util/size_text.hpp"

namespace kestro::gamefiles {

struct UpdateCheckInfo {
  std::string installed_version;
  std::string latest_version;
  bool update_available = false;
  std::uint64_t update_size = 0;
  std::string update_size_display;
  std::uint64_t full_size = 0;
  std::uint32_t files_to_update = 0;
  bool operator==(const UpdateCheckInfo&) const = default;
};
constexpr auto json_record(const UpdateCheckInfo*) {
  using R = UpdateCheckInfo;
  return json::record<R>(
      "UpdateCheckInfo", json::field("installedVersion", &R::installed_version),
      json::field("latestVersion", &R::latest_version), json::field("updateAvailable", &R::update_available),
      json::field("updateSize", &R::update_size), json::field("updateSizeDisplay", &R::update_size_display),
      json::field("fullSize", &R::full_size), json::field("filesToUpdate", &R::files_to_update));
}

// The files of every fragment by relative path; a path listed in several fragments is held once
// (the fragment visited last wins). Views into the manifest, valid while it lives.
using ManifestFiles = std::unordered_map<std::string_view, const DodeFile*>;
ManifestFiles collect_manifest_files(const GameManifest& manifest);

// Bytes of every file of a manifest; the sum saturates instead of wrapping.
std::uint64_t manifest_total_size(const GameManifest& manifest);

// The comparison of get_update_info: every remote file counts in fullSize; those missing locally
// or with another hash count in updateSize and filesToUpdate. Sums saturate.
UpdateCheckInfo compare_manifests(const GameManifest& remote, const GameManifest& local);

// Whether the installation is behind the latest release: false when no install path or latest
// version is known or nothing is installed; true for an installed copy of unknown version.
// Fails only with "Game not found: {}".
Task<Expected<bool, std::string>> check_game_update(Runtime& rt, const catalog::RepoState& state, std::string uid);

// Bytes of every file of the latest release (the record's `version` when no latest version is
// known). An empty version is "Latest version not available" without a request.
Task<Expected<std::uint64_t, std::string>> get_install_size(Runtime& rt, const catalog::RepoState& state,
                                                            std::string uid);

// What an update of the installation would fetch, from the latest manifest and the install
// folder's ".hashes.json". Equal versions answer at once, without a request.
Task<Expected<UpdateCheckInfo, std::string>> get_update_info(Runtime& rt, const catalog::RepoState& state,
                                                             std::string uid);

using util::format_size;

}  // namespace kestro::gamefiles
