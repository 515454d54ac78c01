#include "core/catalog/game_move.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/catalog/game_folder.hpp"
#include "core/catalog/game_settings.hpp"
#include "core/catalog/game_use.hpp"
#include "core/catalog/install_commands.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/settings/install_guard.hpp"
#include "core/util/env.hpp"
#include "core/util/io_error.hpp"

namespace kestro::catalog {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMoveTarget = "kestro_launcher_lib::commands::games";
constexpr std::string_view kMoveSettingsTarget = "kestro_launcher_lib::services::repository";

// A refusal or failure in the core's words, with the code the page says it by.
using Done = Expected<void, dispatch::Rejection>;

constexpr std::string_view kDestinationExists = "MOVE_DESTINATION_EXISTS";
constexpr std::string_view kSourceChanged = "MOVE_SOURCE_CHANGED";
constexpr std::string_view kGameInUse = "MOVE_GAME_IN_USE";
constexpr std::string_view kPathRefused = "MOVE_PATH_REFUSED";
constexpr std::string_view kNotGameFolder = "MOVE_NOT_GAME_FOLDER";
constexpr std::string_view kIntoSource = "MOVE_INTO_SOURCE";
constexpr std::string_view kMoveFailed = "MOVE_FAILED";

Done failed(std::string_view code, util::IoError error) {
  return dispatch::reject(std::string(code), RepositoryError(std::move(error)).display());
}
Done io_failure(util::IoError error) { return failed(kMoveFailed, std::move(error)); }
Done path_refused(std::string text) { return dispatch::reject(std::string(kPathRefused), std::move(text)); }

// The hidden name beside the destination under which a copy is made.
fs::path staging_path(const fs::path& target) {
  return target.parent_path() / fmt::format(".{}.kestro-move", target.filename().native());
}

// The hidden file beside the destination that records a copy in progress: it holds the source's
// resolved path. It is written before the copy starts and removed once the source is gone, so a
// move cut off after the copy was put in place is known at the next try, which finishes it.
fs::path marker_path(const fs::path& target) {
  return target.parent_path() / fmt::format(".{}.kestro-move-from", target.filename().native());
}

// Whether the record beside the destination names `source`: a move of it was under way.
bool recorded_move_of(const fs::path& source, const fs::path& target) {
  auto recorded = persist::read_file_if_exists(marker_path(target), 1 << 16);
  return recorded && *recorded && **recorded == source.native();
}

// The record's own temporary files that a write cut off by a kill left beside it: only a move to
// this destination writes them.
void remove_record_temporaries(const fs::path& target) {
  const std::string prefix = "." + marker_path(target).filename().native() + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(prefix) || !persist::is_store_temporary_name(name)) continue;
    std::error_code entry_ec;
    if (it->is_regular_file(entry_ec) && !it->is_symlink(entry_ec)) fs::remove(it->path(), entry_ec);
  }
}

Done record_move(const fs::path& source, const fs::path& target, const TreeFaults* faults) {
  remove_record_temporaries(target);
  if (int code = injected_fault(faults, "record", marker_path(target)))
    return io_failure(util::IoError::from_errno(code));
  if (auto recorded = persist::write_file_atomic(marker_path(target), source.native()); !recorded) {
    return io_failure(recorded.error());
  }
  return {};
}

void discard_marker(const fs::path& target, const TreeFaults* faults = nullptr) {
  if (injected_fault(faults, "unrecord", marker_path(target)) != 0) return;
  if (::unlink(marker_path(target).c_str()) != 0 && errno != ENOENT) {
    KLOG_WARN(kMoveTarget, "Failed to remove move record {}: {}", marker_path(target).native(),
              util::os_error_text(errno));
  }
  remove_record_temporaries(target);
}

// What is left of the source of a move whose destination is in place and whose record names
// the source.
enum class LeftAtSource {
  Nothing,  // removed already: only the bookkeeping is left to do
  Copied,   // the game's folder, all of it (or what its removal left) at the destination
  Changed,  // anything else: it is not the move's to remove
};

// The source is the move's to remove only while it is what was copied: its hash file is the
// destination's, and everything in it is at the destination as it was copied. A source used (or
// replaced) since the copy, or a folder that was never this game's, is left alone. The hash file
// is removed last, so that a removal cut off part way still shows whose folder it was.
Expected<LeftAtSource, util::IoError> left_at_source(const fs::path& source, const fs::path& target) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    if (errno == ENOENT) return LeftAtSource::Nothing;
    return unexpected(util::IoError::from_errno(errno));
  }
  if (!S_ISDIR(st.st_mode)) return LeftAtSource::Changed;
  std::error_code ec;
  if (fs::is_empty(source, ec) && !ec) return LeftAtSource::Copied;
  auto same_hashes = same_file_content(source / kHashFileName, target / kHashFileName);
  if (!same_hashes) return unexpected(same_hashes.error());
  if (!*same_hashes) return LeftAtSource::Changed;
  auto copied = entries_copied(source, target);
  if (!copied) return unexpected(copied.error());
  return *copied ? LeftAtSource::Copied : LeftAtSource::Changed;
}

// The last steps of a move once the game is whole at the destination: the stored path follows,
// what is left of the source goes (its hash file last), then the record of the move.
Done finish_move(const fs::path& source, const fs::path& target, const std::function<void()>& moved,
                 const TreeFaults* faults) {
  moved();
  struct stat st {};
  if (::lstat(source.c_str(), &st) == 0) {
    if (auto removed = remove_tree(source, faults, kHashFileName); !removed) return io_failure(removed.error());
  }
  discard_marker(target, faults);
  return {};
}

// The copy fallback: source copied under the staging name, renamed into place, then removed.
// `earlier_copy`: before this try began, the record named this source, so a copy under the
// staging name is what an earlier try of this move left.
Done move_by_copy(std::string_view game_uid, const fs::path& source, const fs::path& target, bool earlier_copy,
                  const std::function<void()>& moved, const TreeFaults* faults) {
  const fs::path staging = staging_path(target);
  struct stat st {};
  if (::lstat(staging.c_str(), &st) == 0) {
    // Left by a copy of this same move that was cut off, as its record says: only this move
    // writes there. Anything else at that name is not the launcher's to remove.
    if (!earlier_copy) {
      return failed(
          kDestinationExists,
          util::IoError::with_kind(
              EEXIST, fmt::format("Destination already exists: {} is in the way of the copy", staging.native())));
    }
    KLOG_INFO(kMoveTarget, "Removing unfinished move at {}", staging.native());
    if (auto removed = remove_tree(staging, faults); !removed) return io_failure(removed.error());
  }
  auto discard_staging = [&] {
    if (::lstat(staging.c_str(), &st) != 0) return;
    if (auto removed = remove_tree(staging); !removed) {
      KLOG_WARN(kMoveTarget, "Failed to remove unfinished copy {} of {}: {}", staging.native(), game_uid,
                removed.error().text());
    }
  };
  if (auto recorded = record_move(source, target, faults); !recorded) return recorded;
  // The source is removed once its copy is in place: only while it still is what was copied.
  // The game may be played (or its folder used) while a copy that takes minutes is made.
  auto copied_state = tree_state(source);
  if (!copied_state) {
    discard_marker(target);
    return io_failure(copied_state.error());
  }
  auto copied = copy_tree(source, staging, faults);
  auto after = copied ? tree_state(source) : unexpected(copied.error());
  if (!after || *after != *copied_state) {
    discard_staging();
    discard_marker(target);
    if (!after) return io_failure(after.error());
    KLOG_WARN(kMoveTarget, "Not moving game {}: {} changed while it was copied", game_uid, source.native());
    return failed(kSourceChanged,
                  util::IoError::with_kind(EBUSY, "The game's folder changed while it was copied; nothing was moved"));
  }
  if (auto placed = rename_no_replace(staging, target, faults); !placed) {
    discard_staging();
    discard_marker(target);
    if (placed.error().os_code() == EEXIST)
      return failed(kDestinationExists, util::IoError::with_kind(EEXIST, "Destination already exists"));
    return io_failure(placed.error());
  }
  return finish_move(source, target, moved, faults);
}

// Whether a stored install path names the folder that was moved, written the same way or with
// separators doubled or trailing.
bool names_folder(std::string_view stored, const std::string& folder) {
  const std::string_view trimmed = util::trim_unicode(stored);
  if (trimmed.empty()) return false;
  auto normal = [](std::string_view text) {
    std::string s = fs::path(text).lexically_normal().native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return normal(trimmed) == normal(folder);
}

// Points the game's stored install path at the destination when it named the source, so the
// catalogue finds the game where it now is. A failure here leaves the move done and is logged.
void repoint_install_path(RepoState& state, const std::string& game_uid, const std::string& from,
                          const std::string& to) {
  auto report = [&](const Expected<void, RepositoryError>& saved) {
    if (saved) {
      KLOG_INFO(kMoveSettingsTarget, "Updated install path for {} to {}", game_uid, to);
    } else {
      KLOG_WARN(kMoveSettingsTarget, "Failed to update install path for {} after move: {}", game_uid,
                saved.error().display());
    }
  };
  if (auto game = state.find(game_uid)) {
    if (!names_folder(game->settings.install_path, from)) return;
    auto changed = state.change_settings_now(game_uid, [&](GameSettings& s) { s.install_path = to; });
    report(changed ? Expected<void, RepositoryError>{} : unexpected(std::move(changed.error())));
    return;
  }
  // Not listed yet (no refresh has run): the file alone holds the path.
  if (!game_settings_path(game_uid)) return;
  auto stored = read_game_settings_file(game_uid);
  if (!stored) return report(unexpected(std::move(stored.error())));
  if (!*stored || !names_folder((*stored)->install_path, from)) return;
  (*stored)->install_path = to;
  report(save_game_settings_now(game_uid, **stored));
}

bool is_filesystem_root(const std::string& path) { return fs::path(path).relative_path().empty(); }

}  // namespace

Expected<void, dispatch::Rejection> move_game_folder(const settings::Settings& settings, GameUseChecks& uses,
                                                     std::string_view game_uid, const std::string& from_path,
                                                     const std::string& to_path, std::string_view stored_install_path,
                                                     const std::function<void()>& moved, const TreeFaults* faults) {
  if (auto allowed = settings::validate_install_path(from_path, settings); !allowed)
    return path_refused(allowed.error());
  if (auto allowed = settings::validate_install_path(to_path, settings); !allowed) return path_refused(allowed.error());
  const std::string from(util::trim_unicode(from_path));
  const std::string to(util::trim_unicode(to_path));
  if (from.empty() || to.empty()) return failed(kPathRefused, invalid_input("Move paths must not be empty"));
  if (from == to) return {};
  if (is_filesystem_root(from) || is_filesystem_root(to)) {
    return failed(kPathRefused, invalid_input("Move paths must not be filesystem root"));
  }
  // From here on the folders are the ones the guard resolved: the trimmed texts are checked
  // again, and no link met later can lead the move elsewhere.
  auto source = settings::resolve_install_path(from, settings);
  if (!source) return path_refused(source.error());
  auto target = settings::resolve_install_path(to, settings);
  if (!target) return path_refused(target.error());
  struct stat st {};
  // A destination that exists is refused, unless it is this same move cut off before it ended
  // (its record names the source): then the move is finished instead of leaving two copies for
  // ever, provided the source is still what was copied.
  const bool unfinished = ::lstat(target->c_str(), &st) == 0;
  if (unfinished && !recorded_move_of(*source, *target)) {
    return failed(kDestinationExists, util::IoError::with_kind(EEXIST, "Destination already exists"));
  }
  // Moving a root would take every game installed under it along.
  if (settings::holds_install_root(*source, settings) || settings::holds_install_root(*target, settings)) {
    return failed(kPathRefused, invalid_input("Move paths must not be or contain an install root"));
  }
  // The source is removed once moved: only a game's folder may go. An unfinished move may have
  // removed part of the source already; its copy is the game's folder then.
  if (auto game = check_game_folder(unfinished ? *target : *source, stored_install_path); !game) {
    return failed(kNotGameFolder, game.error());
  }
  // A copy into its own source would copy itself without end.
  if (settings::is_within(*target, *source))
    return failed(kIntoSource, invalid_input("Destination must not be inside the source folder"));
  // Held until the move ends: no download, repair or uninstall of the game starts meanwhile.
  auto claim = uses.claim(game_uid, GameUse::Moving);
  if (!claim) {
    return failed(kGameInUse, util::IoError::with_kind(EBUSY, fmt::format("Cannot move {} while it is {}", game_uid,
                                                                          game_use_text(claim.error()))));
  }
  if (unfinished) {
    auto left = left_at_source(*source, *target);
    if (!left) return io_failure(left.error());
    if (*left == LeftAtSource::Changed) {
      KLOG_WARN(kMoveTarget,
                "Not finishing the interrupted move of game {} from {} to {}: the source is not what was copied",
                game_uid, from, to);
      return failed(kDestinationExists, util::IoError::with_kind(EEXIST, "Destination already exists"));
    }
    KLOG_INFO(kMoveTarget, "Finishing the interrupted move of game {} from {} to {}", game_uid, from, to);
    if (auto finished = finish_move(*source, *target, moved, faults); !finished) return finished;
    KLOG_INFO(kMoveTarget, "Moved game {} from {} to {}", game_uid, from, to);
    return {};
  }

  // A missing parent would otherwise fail the rename and turn a quick move into a full copy.
  std::error_code ignored;
  fs::create_directories(target->parent_path(), ignored);
  const bool earlier_copy = recorded_move_of(*source, *target);
  // Recorded before the rename too: a move cut off between the rename and the stored path's
  // change is finished by the next try of it, which finds the game at the destination.
  if (auto recorded = record_move(*source, *target, faults); !recorded) return recorded;
  auto renamed = rename_no_replace(*source, *target, faults);
  if (renamed) {
    moved();
    discard_marker(*target, faults);
    KLOG_INFO(kMoveTarget, "Moved game {} from {} to {}", game_uid, from, to);
    return {};
  }
  if (renamed.error().os_code() == EEXIST) {
    discard_marker(*target);
    return failed(kDestinationExists, util::IoError::with_kind(EEXIST, "Destination already exists"));
  }
  KLOG_WARN(kMoveTarget, "Failed to rename install dir for {}: {}. Falling back to copy.", game_uid,
            renamed.error().text());
  if (auto copied = move_by_copy(game_uid, *source, *target, earlier_copy, moved, faults); !copied) return copied;
  KLOG_INFO(kMoveTarget, "Moved game {} from {} to {}", game_uid, from, to);
  return {};
}

Task<Expected<void, dispatch::Rejection>> move_game(Runtime& rt, RepoState& state, std::string game_uid,
                                                    std::string from_path, std::string to_path) {
  // The stored path follows the move: the game must be in the list for that.
  co_await state.wait_loaded();
  settings::Settings settings = co_await load_settings_for(rt, "move");
  auto work = [&state, settings = std::move(settings), game_uid = std::move(game_uid), from_path = std::move(from_path),
               to_path = std::move(to_path)] {
    const std::string from(util::trim_unicode(from_path));
    const std::string to(util::trim_unicode(to_path));
    auto moved = [&] { repoint_install_path(state, game_uid, from, to); };
    return move_game_folder(settings, state.use_checks(), game_uid, from_path, to_path,
                            stored_install_path(state, game_uid), moved);
  };
  co_return co_await rt.blocking(std::move(work));
}

}  // namespace kestro::catalog
