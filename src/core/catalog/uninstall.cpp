#include "core/catalog/uninstall.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/catalog/folder_gate.hpp"
#include "core/catalog/game_folder.hpp"
#include "core/catalog/game_use.hpp"
#include "core/catalog/install_commands.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/log/log.hpp"
#include "core/settings/install_guard.hpp"
#include "core/util/env.hpp"
#include "core/util/size_text.hpp"

namespace kestro::catalog {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUninstallCommandsTarget = "kestro_launcher_lib::commands::games";
constexpr std::string_view kUninstallServiceTarget = "kestro_launcher_lib::services::repository";

struct CheckedPath {
  // The trimmed text as given, for the log lines.
  std::string shown;
  // The folder the guard checked, which the uninstall measures and removes.
  fs::path resolved;
};

std::string io_text(util::IoError error) { return RepositoryError(std::move(error)).display(); }

Expected<CheckedPath, std::string> check_install_path(const settings::Settings& settings,
                                                      const std::string& install_path) {
  if (auto allowed = settings::validate_install_path(install_path, settings); !allowed)
    return unexpected(allowed.error());
  std::string shown(util::trim_unicode(install_path));
  auto resolved = settings::resolve_install_path(shown, settings);
  if (!resolved) return unexpected(resolved.error());
  // Removing a root would remove every game installed under it.
  if (settings::holds_install_root(*resolved, settings)) {
    return unexpected(io_text(invalid_input("Install path must not be or contain an install root")));
  }
  return CheckedPath{std::move(shown), std::move(*resolved)};
}

// Claims the game for the uninstall, which holds it until it ends: no download, repair or move of
// the game starts meanwhile.
Expected<GameUseChecks::Claim, dispatch::Rejection> claim_idle(GameUseChecks& uses, std::string_view game_uid) {
  auto claim = uses.claim(game_uid, GameUse::Uninstalling);
  if (!claim) {
    std::string text = io_text(util::IoError::with_kind(
        EBUSY, fmt::format("Cannot uninstall {} while it is {}", game_uid, game_use_text(claim.error()))));
    return unexpected(in_use_refusal(dispatch::codes::kUninstallGameInUse, std::move(text), claim.error()));
  }
  return std::move(*claim);
}

// Only a game's folder is removed: the guard alone admits anything inside an install root, which
// may be a folder the user keeps there. A path that is not there removes nothing and passes.
Expected<void, std::string> check_removable(const CheckedPath& checked, std::string_view stored_install_path) {
  struct stat st {};
  if (::lstat(checked.resolved.c_str(), &st) != 0) return {};
  if (auto game = check_game_folder(checked.resolved, stored_install_path); !game) {
    return unexpected(io_text(std::move(game.error())));
  }
  return {};
}

UninstallResult result_of(bool success, const ProvenRemoval& removed) {
  return UninstallResult{success, removed.bytes, util::format_size(removed.bytes), removed.files, removed.dirs, {}, 0,
                         {}};
}

// Why an uninstall keeps what it keeps, in its report.
constexpr std::string_view kNotInstalled = "the launcher did not install";

using Removed = Expected<ProvenRemoval, std::pair<ProvenRemoval, RepositoryError>>;

Removed removal_failed(ProvenRemoval removed, util::IoError error) {
  return unexpected(std::pair{std::move(removed), RepositoryError(std::move(error))});
}

// Measures what removing the placed files of the folder at `path` would free. A path that does
// not exist measures nothing; one that is not a folder holds nothing the launcher placed.
Removed measure_game_files(const PlacedFilesReader& reader, const fs::path& path) {
  ProvenRemoval removed;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return removed;
    return removal_failed(removed, util::IoError::from_errno(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    removed.kept = 1;
    removed.kept_examples.push_back(path.filename().native());
    return removed;
  }
  auto placed = reader.read(path);
  if (!placed) return removal_failed(removed, util::IoError::with_kind(EINVAL, std::move(placed.error())));
  auto measured = measure_placed(path, *placed);
  if (!measured) return removal_failed(removed, std::move(measured.error()));
  return std::move(*measured);
}

// The uninstall's work in the folder claimed for it: what its records list is removed, relative
// to the folder opened once, the rest is kept; the folder itself goes once nothing is left in it
// and its name still leads to it. A folder that is not there removes nothing; something else
// standing at its name (a file, a link) holds nothing the launcher placed and is kept.
// `open_error` is why the folder could not be opened (0: it was).
Removed remove_game_files(const PlacedFilesReader& reader, GameFolder& folder, int open_error, std::string_view shown,
                          const TreeFaults* faults) {
  ProvenRemoval removed;
  const std::string& game_uid = folder.game_uid();
  if (open_error != 0) {
    const int error = open_error;
    struct stat st {};
    if (error == ENOENT) {
      KLOG_WARN(kUninstallServiceTarget, "Install path not found while uninstalling {}: {}", game_uid, shown);
      return removed;
    }
    if ((error == ELOOP || error == ENOTDIR) && ::lstat(folder.path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      removed.kept = 1;
      removed.kept_examples.push_back(folder.name());
      return removed;
    }
    return removal_failed(removed, util::IoError::from_errno(error));
  }
  auto placed = reader.read(folder.io());
  if (!placed) return removal_failed(removed, util::IoError::with_kind(EINVAL, std::move(placed.error())));
  auto done = remove_proven(folder, RemovalProof{&*placed, nullptr, placed->last}, faults);
  if (!done) return removal_failed(std::move(done.error().first), std::move(done.error().second));
  KLOG_INFO(kUninstallServiceTarget, "Uninstalled game {} from {}", game_uid, shown);
  if (done->kept > 0) KLOG_INFO(kUninstallServiceTarget, "{}", kept_text(*done, kNotInstalled, shown));
  return std::move(*done);
}

// The checks both deleting forms make, in order, before anything is removed: the path, the game
// idle (claimed for the uninstall, which holds it until it ends: no download, repair or move of
// the game starts meanwhile), the folder claimed at the folder gate (no other game's, nor named
// by another game's records), a folder that is the game's, and the folder opened, its records
// still naming no other game. Answers what holds the game and its folder for the uninstall.
struct UninstallHold {
  CheckedPath checked;
  GameUseChecks::Claim idle;
  std::unique_ptr<GameFolder> folder;
  int open_error;  // why the folder could not be opened (not there, a link, ...); 0 when it was
};

// A refusal of the folder as not the game's, in the uninstall's words: "IO error: {why}".
dispatch::Rejection as_io_refusal(dispatch::Rejection refused) {
  refused.message = io_text(util::IoError::custom(std::move(refused.message)));
  return refused;
}
Expected<UninstallHold, dispatch::Rejection> hold_for_uninstall(const settings::Settings& settings, RepoState& state,
                                                                std::string_view game_uid,
                                                                const std::string& install_path) {
  auto checked = check_install_path(settings, install_path);
  if (!checked) return dispatch::reject(dispatch::codes::kUninstallPathRefused, std::move(checked.error()));
  auto idle = claim_idle(state.use_checks(), game_uid);
  if (!idle) return unexpected(std::move(idle.error()));
  auto folder = state.folder_gate().claim(state, settings, game_uid, checked->resolved, checked->shown,
                                          FolderWork::OwnFolder, {dispatch::codes::kUninstallNotGameFolder});
  if (!folder) return unexpected(as_io_refusal(std::move(folder.error())));
  if (auto removable = check_removable(*checked, stored_install_path(state, game_uid)); !removable) {
    return dispatch::reject(dispatch::codes::kUninstallNotGameFolder, std::move(removable.error()));
  }
  const auto opened = (*folder)->open(false);
  if (!opened && opened.error() == EEXIST) return unexpected(as_io_refusal((*folder)->other_game_refusal()));
  const int open_error = opened ? 0 : opened.error();
  return UninstallHold{std::move(*checked), std::move(*idle), std::move(*folder), open_error};
}

}  // namespace

Expected<UninstallResult, std::string> uninstall_info_with(const settings::Settings& settings,
                                                           const PlacedFilesReader& reader,
                                                           const std::string& install_path) {
  auto checked = check_install_path(settings, install_path);
  if (!checked) return unexpected(std::move(checked.error()));
  auto measured = measure_game_files(reader, checked->resolved);
  if (!measured) return unexpected(measured.error().second.display());
  return result_of(true, *measured);
}

Expected<UninstallResult, dispatch::Rejection> uninstall_clean_with(const settings::Settings& settings,
                                                                    RepoState& state, std::string_view game_uid,
                                                                    const std::string& install_path,
                                                                    const TreeFaults* faults) {
  auto hold = hold_for_uninstall(settings, state, game_uid, install_path);
  if (!hold) return unexpected(std::move(hold.error()));
  auto removed = remove_game_files(state.placed_files(), *hold->folder, hold->open_error, hold->checked.shown, faults);
  if (removed) {
    KLOG_INFO(kUninstallCommandsTarget, "Successfully uninstalled game {} - freed {} bytes ({} files, {} dirs)",
              game_uid, removed->bytes, removed->files, removed->dirs);
    UninstallResult result = result_of(true, *removed);
    if (removed->kept > 0) {
      result.warnings.push_back(kept_text(*removed, kNotInstalled, hold->checked.shown));
      result.items_kept = removed->kept;
      result.kept_examples = removed->kept_examples;
    }
    return result;
  }
  auto& [freed, error] = removed.error();
  std::string warning = error.display();
  if (freed.bytes == 0) return dispatch::reject(dispatch::codes::kUninstallFailed, std::move(warning));
  UninstallResult partial = result_of(false, freed);
  partial.warnings.push_back(std::move(warning));
  return partial;
}

Expected<void, dispatch::Rejection> uninstall_with(const settings::Settings& settings, RepoState& state,
                                                   std::string_view game_uid, const std::string& install_path,
                                                   const TreeFaults* faults) {
  auto hold = hold_for_uninstall(settings, state, game_uid, install_path);
  if (!hold) return unexpected(std::move(hold.error()));
  if (auto removed =
          remove_game_files(state.placed_files(), *hold->folder, hold->open_error, hold->checked.shown, faults);
      !removed) {
    return dispatch::reject(dispatch::codes::kUninstallFailed, removed.error().second.display());
  }
  return {};
}

Task<Expected<UninstallResult, std::string>> get_uninstall_info(Runtime& rt, RepoState& state,
                                                                std::string install_path) {
  const settings::Settings settings = co_await load_settings_for(rt, "uninstall info");
  auto work = [&settings, &state, install_path = std::move(install_path)] {
    return uninstall_info_with(settings, state.placed_files(), install_path);
  };
  co_return co_await rt.blocking(std::move(work));
}

Task<Expected<UninstallResult, dispatch::Rejection>> uninstall_game_clean(Runtime& rt, RepoState& state,
                                                                          std::string game_uid,
                                                                          std::string install_path,
                                                                          std::optional<UninstallOptions> options) {
  (void)options;
  const settings::Settings settings = co_await load_settings_for_folder_work(rt, state, "clean uninstall");
  auto work = [&] { return uninstall_clean_with(settings, state, game_uid, install_path); };
  co_return co_await rt.blocking(std::move(work));
}

Task<Expected<void, dispatch::Rejection>> uninstall_game(Runtime& rt, RepoState& state, std::string game_uid,
                                                         std::string install_path) {
  const settings::Settings settings = co_await load_settings_for_folder_work(rt, state, "uninstall");
  auto work = [&] { return uninstall_with(settings, state, game_uid, install_path); };
  co_return co_await rt.blocking(std::move(work));
}

}  // namespace kestro::catalog
