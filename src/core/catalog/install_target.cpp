#include "core/catalog/install_target.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/catalog/game_folder.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/settings/install_guard.hpp"
#include "core/util/env.hpp"

namespace kestro::catalog {

namespace {

namespace fs = std::filesystem;

namespace codes = dispatch::codes;
using dispatch::refusal;

// The name a game is shown by: the listed game's, else its uid.
std::string name_of(const OtherGames& others, std::string_view game_uid) {
  for (const auto& [uid, name] : others.names) {
    if (uid == game_uid) return name;
  }
  return std::string(game_uid);
}

// The install root `resolved` lies in (the deepest, when roots nest), or none.
std::optional<fs::path> root_of(const fs::path& resolved, const settings::Settings& settings) {
  std::optional<fs::path> found;
  for (auto& root : settings::resolved_install_roots(settings)) {
    if (!settings::is_within(resolved, root)) continue;
    if (!found || settings::is_within(root, *found)) found = std::move(root);
  }
  return found;
}

}  // namespace

OtherGames other_games(const RepoState& state, std::string_view game_uid) {
  OtherGames out;
  // Every listed game's stored folder, resolved.
  std::vector<std::pair<std::string, fs::path>> stored_folders;
  const auto add_stored = [&](std::string_view uid, const fs::path& stored) {
    if (stored.empty() || !stored.is_absolute()) return;
    if (auto folder = settings::resolve_path(stored)) stored_folders.emplace_back(uid, std::move(*folder));
  };
  bool listed = false;
  for (StoredFolder& game : state.stored_folders()) {
    listed = listed || game.uid == game_uid;
    add_stored(game.uid, fs::path(util::trim_unicode(game.install_path)));
    out.names.emplace_back(std::move(game.uid), std::move(game.name));
  }
  // The asking game's own stored folder (from its settings file when it is not listed): one that
  // another game's stored path names too (as two downloads started together could once leave it)
  // is neither's by the stored paths alone.
  if (!listed) add_stored(game_uid, fs::path(stored_install_path(state, game_uid)));
  const auto own_entry = std::ranges::find_if(stored_folders, [&](const auto& s) { return s.first == game_uid; });
  const std::optional<fs::path> own =
      own_entry == stored_folders.end() ? std::nullopt : std::optional<fs::path>(own_entry->second);
  const auto stores = [&](std::string_view uid, const fs::path& folder) {
    return std::ranges::any_of(stored_folders, [&](const auto& s) { return s.first == uid && s.second == folder; });
  };
  for (const auto& [uid, folder] : stored_folders) {
    if (uid == game_uid) continue;
    // Installed or not (an unfinished download leaves no records yet): a folder that is there holds
    // the game whose path names it, unless its records name another game that stores it too (the
    // first game's path is left from before that game was installed there). A record alone never
    // hands a folder to another game: it can be copied or written by anyone.
    struct stat st {};
    const bool there = ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!there && !state.use_checks().current_use(uid)) continue;
    const auto named = installed_game_uid(folder);
    if (named && *named != uid && stores(*named, folder)) continue;
    if (!named && own && *own == folder) continue;
    out.folders.push_back(HeldFolder{uid, name_of(out, uid), folder});
  }
  return out;
}

std::optional<dispatch::Rejection> install_target_refusal(const OtherGames& others, const settings::Settings& settings,
                                                          std::string_view game_uid, const fs::path& resolved,
                                                          std::string_view shown) {
  if (settings::holds_install_root(resolved, settings)) {
    return refusal<codes::kFolderIsLocation>(shown);
  }
  const auto already = [&](std::string_view owner) { return refusal<codes::kFolderOfAnotherGame>(shown, owner); };
  for (const auto& other : others.folders) {
    if (other.folder == resolved) return already(other.game_name);
  }
  if (auto installed = installed_game_uid(resolved); installed && *installed != game_uid) {
    return already(name_of(others, *installed));
  }
  for (const auto& other : others.folders) {
    // A game installed into a location itself (as was once possible) does not close the location.
    if (settings::is_within(resolved, other.folder) && !settings::holds_install_root(other.folder, settings)) {
      return refusal(codes::kFolderInsideGame, fmt::format("{} is inside the folder of {}", shown, other.game_name));
    }
  }
  // Folders of games the list does not hold there (or at all) are known by their records. An
  // install location's own records are not looked at: nothing is installed into one any more.
  if (const auto root = root_of(resolved, settings)) {
    for (fs::path above = resolved.parent_path(); above != *root && settings::is_within(above, *root);
         above = above.parent_path()) {
      if (!holds_install_records(above)) continue;
      if (auto owner = installed_game_uid(above)) {
        return refusal(codes::kFolderInsideGame,
                       fmt::format("{} is inside the folder of {}", shown, name_of(others, *owner)));
      }
      return refusal(codes::kFolderInsideGame, fmt::format("{} is inside the game folder {}", shown, above.native()));
    }
  }
  for (const auto& other : others.folders) {
    if (settings::is_within(other.folder, resolved)) {
      return refusal<codes::kFolderHoldsGame>(shown, other.game_name);
    }
  }
  return std::nullopt;
}

}  // namespace kestro::catalog
