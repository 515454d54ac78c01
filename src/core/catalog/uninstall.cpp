#include "core/catalog/uninstall.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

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

UninstallResult result_of(bool success, const PlacedRemoval& removed) {
  return UninstallResult{success, removed.bytes, util::format_size(removed.bytes), removed.files, removed.dirs, {}, 0,
                         {}};
}

// What an uninstall kept, for the player: how much and the first few names.
std::string kept_text(const PlacedRemoval& removed, std::string_view folder) {
  std::string names;
  for (const auto& name : removed.kept_examples) names += (names.empty() ? "" : ", ") + name;
  if (removed.kept > removed.kept_examples.size()) {
    names += fmt::format(" and {} more", removed.kept - removed.kept_examples.size());
  }
  return fmt::format("Kept {} {} the launcher did not install in {}: {}", removed.kept,
                     removed.kept == 1 ? "item" : "items", folder, names);
}

// The uninstall's work on a checked path: what the records list is removed, the rest is kept.
// A path that does not exist removes nothing; one that is not a folder holds nothing the
// launcher placed.
Expected<PlacedRemoval, std::pair<PlacedRemoval, RepositoryError>> remove_game_files(
    const PlacedFilesReader& reader, std::string_view game_uid, const fs::path& path, std::string_view shown,
    bool measure_only, const TreeFaults* faults) {
  using Failure = std::pair<PlacedRemoval, RepositoryError>;
  PlacedRemoval removed;
  if (util::trim_unicode(path.native()).empty())
    return unexpected(Failure{removed, RepositoryError(invalid_input("Install path is empty"))});
  if (path.relative_path().empty()) {
    return unexpected(Failure{removed, RepositoryError(invalid_input("Install path must not be filesystem root"))});
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      if (!measure_only) {
        KLOG_WARN(kUninstallServiceTarget, "Install path not found while uninstalling {}: {}", game_uid, shown);
      }
      return removed;
    }
    return unexpected(Failure{removed, RepositoryError(util::IoError::from_errno(error))});
  }
  if (!S_ISDIR(st.st_mode)) {
    removed.kept = 1;
    removed.kept_examples.push_back(path.filename().native());
    return removed;
  }
  auto placed = reader.read(path);
  if (!placed) {
    return unexpected(Failure{removed, RepositoryError(util::IoError::with_kind(EINVAL, std::move(placed.error())))});
  }
  if (auto done = remove_placed(path, *placed, measure_only, removed, faults); !done) {
    return unexpected(Failure{removed, RepositoryError(std::move(done.error()))});
  }
  if (!measure_only) {
    KLOG_INFO(kUninstallServiceTarget, "Uninstalled game {} from {}", game_uid, shown);
    if (removed.kept > 0) KLOG_INFO(kUninstallServiceTarget, "{}", kept_text(removed, shown));
  }
  return removed;
}

}  // namespace

Expected<void, RepositoryError> uninstall_game_files(const PlacedFilesReader& reader, std::string_view game_uid,
                                                     const fs::path& path, std::string_view shown,
                                                     const TreeFaults* faults) {
  auto removed = remove_game_files(reader, game_uid, path, shown, false, faults);
  if (!removed) return unexpected(std::move(removed.error().second));
  return {};
}

Expected<UninstallResult, std::string> uninstall_info_with(const settings::Settings& settings,
                                                           const PlacedFilesReader& reader,
                                                           const std::string& install_path) {
  auto checked = check_install_path(settings, install_path);
  if (!checked) return unexpected(std::move(checked.error()));
  auto measured = remove_game_files(reader, "", checked->resolved, checked->shown, true, nullptr);
  if (!measured) return unexpected(measured.error().second.display());
  return result_of(true, *measured);
}

Expected<UninstallResult, dispatch::Rejection> uninstall_clean_with(
    const settings::Settings& settings, GameUseChecks& uses, const PlacedFilesReader& reader, std::string_view game_uid,
    const std::string& install_path, std::string_view stored_install_path, const TreeFaults* faults) {
  auto checked = check_install_path(settings, install_path);
  if (!checked) return dispatch::reject(dispatch::codes::kUninstallPathRefused, std::move(checked.error()));
  auto idle = claim_idle(uses, game_uid);
  if (!idle) return unexpected(std::move(idle.error()));
  if (auto removable = check_removable(*checked, stored_install_path); !removable) {
    return dispatch::reject(dispatch::codes::kUninstallNotGameFolder, std::move(removable.error()));
  }
  auto removed = remove_game_files(reader, game_uid, checked->resolved, checked->shown, false, faults);
  if (removed) {
    KLOG_INFO(kUninstallCommandsTarget, "Successfully uninstalled game {} - freed {} bytes ({} files, {} dirs)",
              game_uid, removed->bytes, removed->files, removed->dirs);
    UninstallResult result = result_of(true, *removed);
    if (removed->kept > 0) {
      result.warnings.push_back(kept_text(*removed, checked->shown));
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

Expected<void, std::string> uninstall_with(const settings::Settings& settings, GameUseChecks& uses,
                                           const PlacedFilesReader& reader, std::string_view game_uid,
                                           const std::string& install_path, std::string_view stored_install_path,
                                           const TreeFaults* faults) {
  auto checked = check_install_path(settings, install_path);
  if (!checked) return unexpected(std::move(checked.error()));
  auto idle = claim_idle(uses, game_uid);
  if (!idle) return unexpected(std::move(idle.error().message));
  if (auto removable = check_removable(*checked, stored_install_path); !removable) return removable;
  if (auto removed = uninstall_game_files(reader, game_uid, checked->resolved, checked->shown, faults); !removed) {
    return unexpected(removed.error().display());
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
  const settings::Settings settings = co_await load_settings_for(rt, "clean uninstall");
  auto work = [&] {
    return uninstall_clean_with(settings, state.use_checks(), state.placed_files(), game_uid, install_path,
                                stored_install_path(state, game_uid));
  };
  co_return co_await rt.blocking(std::move(work));
}

Task<Expected<void, std::string>> uninstall_game(Runtime& rt, RepoState& state, std::string game_uid,
                                                 std::string install_path) {
  const settings::Settings settings = co_await load_settings_for(rt, "uninstall");
  auto work = [&] {
    return uninstall_with(settings, state.use_checks(), state.placed_files(), game_uid, install_path,
                          stored_install_path(state, game_uid));
  };
  co_return co_await rt.blocking(std::move(work));
}

}  // namespace kestro::catalog
