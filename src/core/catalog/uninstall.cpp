#include "core/catalog/uninstall.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/catalog/game_folder.hpp"
#include "core/catalog/game_use.hpp"
#include "core/catalog/install_commands.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/folders/folder_utils.hpp"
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

Expected<void, std::string> check_idle(const GameUseChecks& uses, std::string_view game_uid) {
  if (auto use = uses.current_use(game_uid)) {
    return unexpected(io_text(util::IoError::with_kind(
        EBUSY, fmt::format("Cannot uninstall {} while it is {}", game_uid, game_use_text(*use)))));
  }
  return {};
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

UninstallResult result_of(bool success, const folders::FolderSize& size) {
  return UninstallResult{success, size.size, util::format_size(size.size), size.file_count, size.dir_count, {}};
}

std::uint64_t minus_floored(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

Expected<void, RepositoryError> uninstall_game_files(std::string_view game_uid, const fs::path& path,
                                                     std::string_view shown, const TreeFaults* faults) {
  if (util::trim_unicode(path.native()).empty())
    return unexpected(RepositoryError(invalid_input("Install path is empty")));
  if (path.relative_path().empty()) {
    return unexpected(RepositoryError(invalid_input("Install path must not be filesystem root")));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      KLOG_WARN(kUninstallServiceTarget, "Install path not found while uninstalling {}: {}", game_uid, shown);
      return {};
    }
    return unexpected(RepositoryError(util::IoError::from_errno(error)));
  }
  if (auto removed = remove_tree(path, faults); !removed)
    return unexpected(RepositoryError(std::move(removed.error())));
  KLOG_INFO(kUninstallServiceTarget, "Uninstalled game {} from {}", game_uid, shown);
  return {};
}

Expected<UninstallResult, std::string> uninstall_info_with(const settings::Settings& settings,
                                                           const std::string& install_path) {
  auto checked = check_install_path(settings, install_path);
  if (!checked) return unexpected(std::move(checked.error()));
  auto size = folders::folder_size_in_roots(checked->resolved, settings);
  if (!size) return unexpected(std::move(size.error()));
  return result_of(true, *size);
}

Expected<UninstallResult, std::string> uninstall_clean_with(const settings::Settings& settings,
                                                            const GameUseChecks& uses, std::string_view game_uid,
                                                            const std::string& install_path,
                                                            std::string_view stored_install_path,
                                                            const TreeFaults* faults) {
  auto checked = check_install_path(settings, install_path);
  if (!checked) return unexpected(std::move(checked.error()));
  if (auto idle = check_idle(uses, game_uid); !idle) return unexpected(std::move(idle.error()));
  if (auto removable = check_removable(*checked, stored_install_path); !removable)
    return unexpected(std::move(removable.error()));
  auto before = folders::folder_size_in_roots(checked->resolved, settings);
  if (!before) return unexpected(std::move(before.error()));
  auto removed = uninstall_game_files(game_uid, checked->resolved, checked->shown, faults);
  if (removed) {
    KLOG_INFO(kUninstallCommandsTarget, "Successfully uninstalled game {} - freed {} bytes ({} files, {} dirs)",
              game_uid, before->size, before->file_count, before->dir_count);
    return result_of(true, *before);
  }
  std::string warning = removed.error().display();
  folders::FolderSize freed = *before;
  if (auto after = folders::folder_size_in_roots(checked->resolved, settings)) {
    freed = {minus_floored(before->size, after->size), minus_floored(before->file_count, after->file_count),
             minus_floored(before->dir_count, after->dir_count)};
  }
  if (freed.size == 0) return unexpected(std::move(warning));
  UninstallResult partial = result_of(false, freed);
  partial.warnings.push_back(std::move(warning));
  return partial;
}

Expected<void, std::string> uninstall_with(const settings::Settings& settings, const GameUseChecks& uses,
                                           std::string_view game_uid, const std::string& install_path,
                                           std::string_view stored_install_path, const TreeFaults* faults) {
  auto checked = check_install_path(settings, install_path);
  if (!checked) return unexpected(std::move(checked.error()));
  if (auto idle = check_idle(uses, game_uid); !idle) return idle;
  if (auto removable = check_removable(*checked, stored_install_path); !removable) return removable;
  if (auto removed = uninstall_game_files(game_uid, checked->resolved, checked->shown, faults); !removed) {
    return unexpected(removed.error().display());
  }
  return {};
}

Task<Expected<UninstallResult, std::string>> get_uninstall_info(Runtime& rt, std::string install_path) {
  const settings::Settings settings = co_await load_settings_for(rt, "uninstall info");
  auto work = [&settings, install_path = std::move(install_path)] {
    return uninstall_info_with(settings, install_path);
  };
  co_return co_await rt.blocking(std::move(work));
}

Task<Expected<UninstallResult, std::string>> uninstall_game_clean(Runtime& rt, RepoState& state, std::string game_uid,
                                                                  std::string install_path,
                                                                  std::optional<UninstallOptions> options) {
  (void)options;
  const settings::Settings settings = co_await load_settings_for(rt, "clean uninstall");
  auto work = [&] {
    return uninstall_clean_with(settings, state.use_checks(), game_uid, install_path,
                                stored_install_path(state, game_uid));
  };
  co_return co_await rt.blocking(std::move(work));
}

Task<Expected<void, std::string>> uninstall_game(Runtime& rt, RepoState& state, std::string game_uid,
                                                 std::string install_path) {
  const settings::Settings settings = co_await load_settings_for(rt, "uninstall");
  auto work = [&] {
    return uninstall_with(settings, state.use_checks(), game_uid, install_path, stored_install_path(state, game_uid));
  };
  co_return co_await rt.blocking(std::move(work));
}

}  // namespace kestro::catalog
