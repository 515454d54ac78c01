#pragma once

// Removing an installed game from disk: the preview of what an uninstall frees, the uninstall
// with its report, and the plain uninstall.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/errors.hpp"
#include "core/catalog/folder_tree.hpp"
#include "core/catalog/game_settings.hpp"
#include "core/catalog/placed_files.hpp"
#include "core/dispatch/rejection.hpp"
#include "core/json/codec.hpp"
#include "core/runtime/runtime.hpp"
#include "core/settings/settings.hpp"
#include "core/util/expected.hpp"

namespace kestro::catalog {

class RepoState;

struct UninstallResult {
  bool success = false;
  std::uint64_t bytes_freed = 0;
  std::string size_freed_display;
  std::uint64_t files_removed = 0;
  std::uint64_t dirs_removed = 0;
  // Error texts of an uninstall that stopped part way.
  std::vector<std::string> warnings;
  // What the clean uninstall left in the folder because the launcher did not place it (a kept
  // folder counts once), and the first few of them by relative path: the page tells the player in
  // its own words (the warning above says the same for the log and the tools).
  std::uint64_t items_kept = 0;
  std::vector<std::string> kept_examples;
  bool operator==(const UninstallResult&) const = default;
};
constexpr auto json_record(const UninstallResult*) {
  using R = UninstallResult;
  return json::record<R>(
      "UninstallResult", json::field("success", &R::success), json::field("bytesFreed", &R::bytes_freed),
      json::field("sizeFreedDisplay", &R::size_freed_display), json::field("filesRemoved", &R::files_removed),
      json::field("dirsRemoved", &R::dirs_removed), json::field("warnings", &R::warnings),
      json::field("itemsKept", &R::items_kept), json::field("keptExamples", &R::kept_examples));
}

// The commands' work once the settings are read, on the calling thread; each answers the
// command's error text. The install path passes the install-root guard, then its trimmed form
// is resolved by the guard and used from there on; an install root itself (or a folder holding
// one) is refused. The deleting forms claim the game in the use checks for their time (so that no
// download, repair or move of it starts meanwhile; a game in use is refused), then its folder at
// the folder gate (folder_gate.hpp: no other game holds it, nor do its records name another
// game), and refuse a folder that is neither the game's stored install path nor holds its install
// records. They remove, from the folder opened once and never through a link, what the launcher
// placed there as its records list it, and the folders that leave empty, the install folder
// included; anything else stays, and is logged. A path that does not exist is logged and counts as
// removed. The preview measures what the uninstall would remove; the clean form adds to its
// warnings what it kept. The refusals of both deleting forms carry the code the page says them
// by: "UNINSTALL_PATH_REFUSED", "UNINSTALL_GAME_IN_USE", "UNINSTALL_NOT_GAME_FOLDER",
// "UNINSTALL_FAILED" (the clean form: nothing freed; the plain one: the removal failed).
Expected<UninstallResult, std::string> uninstall_info_with(const settings::Settings& settings,
                                                           const PlacedFilesReader& reader,
                                                           const std::string& install_path);
Expected<UninstallResult, dispatch::Rejection> uninstall_clean_with(const settings::Settings& settings,
                                                                    RepoState& state, std::string_view game_uid,
                                                                    const std::string& install_path,
                                                                    const TreeFaults* faults = nullptr);
Expected<void, dispatch::Rejection> uninstall_with(const settings::Settings& settings, RepoState& state,
                                                   std::string_view game_uid, const std::string& install_path,
                                                   const TreeFaults* faults = nullptr);

// The commands, each reading the settings afresh (the defaults, with a warning, when they cannot
// be). The options of the clean form are read but change nothing.
Task<Expected<UninstallResult, std::string>> get_uninstall_info(Runtime& rt, RepoState& state,
                                                                std::string install_path);
Task<Expected<UninstallResult, dispatch::Rejection>> uninstall_game_clean(Runtime& rt, RepoState& state,
                                                                          std::string game_uid,
                                                                          std::string install_path,
                                                                          std::optional<UninstallOptions> options);
Task<Expected<void, dispatch::Rejection>> uninstall_game(Runtime& rt, RepoState& state, std::string game_uid,
                                                         std::string install_path);

}  // namespace kestro::catalog
