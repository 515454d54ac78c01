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
#include "core/catalog/install_target.hpp"
#include "core/catalog/move_journal.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/log/log.hpp"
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

namespace codes = dispatch::codes;

Done failed(const dispatch::RefusalCode& code, util::IoError error) {
  return dispatch::reject(code, RepositoryError(std::move(error)).display());
}
Done io_failure(util::IoError error) { return failed(codes::kMoveFailed, std::move(error)); }
Done path_refused(std::string text) { return dispatch::reject(codes::kMovePathRefused, std::move(text)); }

// The hidden name beside the destination under which a copy is made.
fs::path staging_path(const fs::path& target) {
  return target.parent_path() / fmt::format(".{}.kestro-move", target.filename().native());
}

bool has_hash_file(const fs::path& folder) {
  struct stat st {};
  return ::lstat((folder / kHashFileName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What is left of the source of a move whose destination is in place.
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
  // A game whose first download was cut short has no hash file on either side.
  if (has_hash_file(source) || has_hash_file(target)) {
    auto same_hashes = same_file_content(source / kHashFileName, target / kHashFileName);
    if (!same_hashes) return unexpected(same_hashes.error());
    if (!*same_hashes) return LeftAtSource::Changed;
  }
  auto copied = entries_copied(source, target);
  if (!copied) return unexpected(copied.error());
  return *copied ? LeftAtSource::Copied : LeftAtSource::Changed;
}

// Whether the destination of a move holds the game that was moved: its version record naming no
// other game, and its hash file, the same as the source's while the source still has one. A record
// that names no game was written before records named them; the move's own record then vouches
// for it once the source holds no hash file (the rename took it, or the removal after the copy got
// that far). A game whose first download was cut short has no hash file on either side: the move
// found the destination free before it recorded itself, so a folder there is the game when the
// source is gone (the rename took place) or all that is left of the source is there (the copy).
Expected<bool, util::IoError> holds_moved_game(std::string_view game_uid, const fs::path& source,
                                               const fs::path& target) {
  if (const auto named = installed_game_uid(target); named && *named != game_uid) return false;
  struct stat st {};
  if (!has_hash_file(target)) {
    if (::lstat((source / kHashFileName).c_str(), &st) == 0) return false;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (::lstat(source.c_str(), &st) != 0) {
      if (errno == ENOENT) return true;
      return unexpected(util::IoError::from_errno(errno));
    }
    if (!S_ISDIR(st.st_mode)) return false;
    return entries_copied(source, target);
  }
  if (::lstat((source / kHashFileName).c_str(), &st) != 0) return true;
  return same_file_content(source / kHashFileName, target / kHashFileName);
}

// The last steps of a move once the game is whole at the destination: the stored path follows,
// what is left of the source goes (its hash file last), then the record of the move.
// What a move calls once the game is whole at the destination: its bookkeeping, answering why it
// could not be saved.
using Moved = std::function<Expected<void, std::string>()>;

// A move whose game is whole at the destination but whose bookkeeping could not be saved. Its
// record stays, and settling it (at the next start, or before the next move of the game) points
// the stored path at the destination again.
Done path_not_saved(const std::string& why) {
  return failed(codes::kMoveFailed,
                util::IoError::custom(fmt::format(
                    "The game is in its new folder, but its install path could not be saved: {}; it is saved at "
                    "the next start",
                    why)));
}

Done finish_move(std::string_view game_uid, const fs::path& source, const Moved& moved, const TreeFaults* faults) {
  if (auto noted = moved(); !noted) return path_not_saved(noted.error());
  struct stat st {};
  if (::lstat(source.c_str(), &st) == 0) {
    if (auto removed = remove_tree(source, faults, kHashFileName); !removed) return io_failure(removed.error());
  }
  forget_game_move(game_uid);
  return {};
}

// Removes what a copy left under the staging name; answers whether nothing is left there.
bool discard_staging(std::string_view game_uid, const fs::path& target, const TreeFaults* faults = nullptr) {
  const fs::path staging = staging_path(target);
  struct stat st {};
  if (::lstat(staging.c_str(), &st) != 0) return true;
  KLOG_INFO(kMoveTarget, "Removing unfinished move at {}", staging.native());
  if (auto removed = remove_tree(staging, faults); !removed) {
    KLOG_WARN(kMoveTarget, "Failed to remove unfinished copy {} of {}: {}", staging.native(), game_uid,
              removed.error().text());
    return false;
  }
  return true;
}

// The copy fallback: source copied under the staging name, renamed into place, then removed.
Done move_by_copy(std::string_view game_uid, const fs::path& source, const fs::path& target,
                  const Moved& moved, const TreeFaults* faults) {
  const fs::path staging = staging_path(target);
  struct stat st {};
  // A cut-off copy of this game was settled before this move began: anything at that name now is
  // not the launcher's to remove.
  if (::lstat(staging.c_str(), &st) == 0) {
    forget_game_move(game_uid);
    return failed(
        codes::kMoveDestinationExists,
        util::IoError::with_kind(
            EEXIST, fmt::format("Destination already exists: {} is in the way of the copy", staging.native())));
  }
  auto give_up = [&] {
    (void)discard_staging(game_uid, target);
    forget_game_move(game_uid);
  };
  // The source is removed once its copy is in place: only while it still is what was copied.
  // The game may be played (or its folder used) while a copy that takes minutes is made.
  auto copied_state = tree_state(source);
  if (!copied_state) {
    forget_game_move(game_uid);
    return io_failure(copied_state.error());
  }
  auto copied = copy_tree(source, staging, faults);
  auto after = copied ? tree_state(source) : unexpected(copied.error());
  if (!after || *after != *copied_state) {
    give_up();
    if (!after) return io_failure(after.error());
    KLOG_WARN(kMoveTarget, "Not moving game {}: {} changed while it was copied", game_uid, source.native());
    return failed(codes::kMoveSourceChanged,
                  util::IoError::with_kind(EBUSY, "The game's folder changed while it was copied; nothing was moved"));
  }
  if (auto placed = rename_no_replace(staging, target, faults); !placed) {
    give_up();
    if (placed.error().os_code() == EEXIST)
      return failed(codes::kMoveDestinationExists, util::IoError::with_kind(EEXIST, "Destination already exists"));
    return io_failure(placed.error());
  }
  return finish_move(game_uid, source, moved, faults);
}

// Points the game's stored install path at the destination when it named the source, so the
// catalogue finds the game where it now is. Answers why it could not be saved (also logged).
Expected<void, std::string> repoint_install_path(RepoState& state, const std::string& game_uid,
                                                 const std::string& from, const std::string& to) {
  auto report = [&](const Expected<void, RepositoryError>& saved) -> Expected<void, std::string> {
    if (saved) {
      KLOG_INFO(kMoveSettingsTarget, "Updated install path for {} to {}", game_uid, to);
      return {};
    }
    KLOG_WARN(kMoveSettingsTarget, "Failed to update install path for {} after move: {}", game_uid,
              saved.error().display());
    return unexpected(saved.error().display());
  };
  if (auto game = state.find(game_uid)) {
    if (!names_folder(game->settings.install_path, from)) return {};
    auto changed = state.change_settings_now(game_uid, [&](GameSettings& s) { s.install_path = to; });
    return report(changed ? Expected<void, RepositoryError>{} : unexpected(std::move(changed.error())));
  }
  // Not listed yet (no refresh has run): the file alone holds the path.
  if (!game_settings_path(game_uid)) return {};
  auto stored = read_game_settings_file(game_uid);
  if (!stored) return report(unexpected(std::move(stored.error())));
  if (!*stored || !names_folder((*stored)->install_path, from)) return {};
  (*stored)->install_path = to;
  return report(save_game_settings_now(game_uid, **stored));
}

// Whether a recorded folder is still the one the install roots lead to: its path resolves to
// itself inside a root (no link has come into it, no location holding it was removed).
bool still_inside_roots(const std::string& folder, const settings::Settings& settings) {
  auto resolved = settings::resolve_install_path(folder, settings);
  return resolved && resolved->native() == folder;
}

// Finishes or rolls back one recorded move (see settle_recorded_moves). A record whose file work
// failed is kept, for the next try.
void settle_move(std::string_view game_uid, const RecordedMove& record, const settings::Settings& settings,
                 const MoveBookkeeping& books, const TreeFaults* faults) {
  const fs::path source(record.from);
  const fs::path target(record.to);
  auto not_finishing = [&](std::string_view why) {
    KLOG_WARN(kMoveTarget, "Not finishing the interrupted move of game {} from {} to {}: {}", game_uid,
              record.from_path, record.to_path, why);
  };
  auto failed_to_settle = [&](const util::IoError& error) {
    KLOG_WARN(kMoveTarget, "Failed to settle the move of {}: {}", game_uid, error.text());
  };
  if (!still_inside_roots(record.from, settings) || !still_inside_roots(record.to, settings)) {
    not_finishing("its folders are no longer those inside the install locations");
    return forget_game_move(game_uid);
  }
  struct stat st {};
  const bool source_there = ::lstat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // Until the source goes, the copy beside the destination is the only thing the move made.
  auto roll_back = [&] {
    if (source_there && !discard_staging(game_uid, target, faults)) return;
    KLOG_INFO(kMoveTarget, "Rolled back the interrupted move of game {} from {} to {}", game_uid, record.from_path,
              record.to_path);
    forget_game_move(game_uid);
  };
  if (::lstat(target.c_str(), &st) != 0) return roll_back();
  auto holds = holds_moved_game(game_uid, source, target);
  if (!holds) return failed_to_settle(holds.error());
  if (!*holds) {
    not_finishing("the destination does not hold it");
    return roll_back();
  }
  auto left = left_at_source(source, target);
  if (!left) return failed_to_settle(left.error());
  if (*left == LeftAtSource::Changed) {
    not_finishing("the source changed after it was copied");
    // The source is the game: while the stored path still names it, the copy the move placed is
    // the one to go. Otherwise both stay.
    if (source_there && names_folder(books.stored_path(), record.from_path)) {
      KLOG_INFO(kMoveTarget, "Removing the copy of game {} at {}", game_uid, record.to);
      if (auto removed = remove_tree(target, faults); !removed) return failed_to_settle(removed.error());
    }
    return forget_game_move(game_uid);
  }
  KLOG_INFO(kMoveTarget, "Finishing the interrupted move of game {} from {} to {}", game_uid, record.from_path,
            record.to_path);
  auto moved = [&] { return books.repoint(record.from_path, record.to_path); };
  if (auto finished = finish_move(game_uid, source, moved, faults); !finished) {
    KLOG_WARN(kMoveTarget, "Failed to finish the move of {}: {}", game_uid, finished.error().message);
    return;
  }
  KLOG_INFO(kMoveTarget, "Moved game {} from {} to {}", game_uid, record.from_path, record.to_path);
}

// Whether a move asked for is done already: the game is at the destination (a folder whose
// version record names no other game; one whose first download was cut short holds no records
// yet), which its stored path names, and the source is gone. Its retry (the page's, after a
// cut-off move that the start finished) then has nothing left to do, and changes nothing.
bool move_done(std::string_view game_uid, const fs::path& source, const fs::path& target, const std::string& stored) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) == 0 || errno != ENOENT) return false;
  if (::lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (stored.empty() || !fs::path(stored).is_absolute()) return false;
  auto real = settings::resolve_path(stored);
  if (!real || *real != target) return false;
  const auto named = installed_game_uid(target);
  return !named || *named == game_uid;
}

bool is_filesystem_root(const std::string& path) { return fs::path(path).relative_path().empty(); }

}  // namespace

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

MoveBookkeeping catalogue_bookkeeping(RepoState& state, std::string game_uid) {
  MoveBookkeeping books;
  books.stored_path = [&state, game_uid] { return stored_install_path(state, game_uid); };
  books.repoint = [&state, game_uid](const std::string& from, const std::string& to) -> Expected<void, std::string> {
    if (auto saved = repoint_install_path(state, game_uid, from, to); !saved) return saved;
    // Before the record of the move goes: a move cut off here is finished at the next start,
    // which tells the followers again.
    state.folder_moved(game_uid, from, to);
    return {};
  };
  return books;
}

void settle_recorded_moves(const settings::Settings& settings, GameUseChecks& uses,
                           const std::function<MoveBookkeeping(const std::string& game_uid)>& books_for,
                           std::optional<std::string_view> only_game, const TreeFaults* faults) {
  for (const auto& [game_uid, record] : recorded_moves()) {
    if (only_game && game_uid != *only_game) continue;
    // A game in use is left for later: a move under way holds it until it ends (its record is no
    // cut-off move), and a game running from the source keeps it.
    auto claim = uses.claim(game_uid, GameUse::Moving);
    if (!claim) continue;
    settle_move(game_uid, record, settings, books_for(game_uid), faults);
  }
}

Task<void> settle_moves_at_start(Runtime& rt, RepoState& state) {
  settings::Settings settings = co_await load_settings_for(rt, "move");
  auto settle = [&state, settings = std::move(settings)] {
    settle_recorded_moves(settings, state.use_checks(),
                          [&state](const std::string& uid) { return catalogue_bookkeeping(state, uid); });
  };
  co_await rt.blocking(std::move(settle));
}

Expected<void, dispatch::Rejection> move_game_folder(const settings::Settings& settings, RepoState& state,
                                                     std::string_view game_uid, const std::string& from_path,
                                                     const std::string& to_path, const MoveBookkeeping& books,
                                                     const TreeFaults* faults) {
  if (auto allowed = settings::validate_install_path(from_path, settings); !allowed)
    return path_refused(allowed.error());
  if (auto allowed = settings::validate_install_path(to_path, settings); !allowed) return path_refused(allowed.error());
  const std::string from(util::trim_unicode(from_path));
  const std::string to(util::trim_unicode(to_path));
  if (from.empty() || to.empty()) return failed(codes::kMovePathRefused, invalid_input("Move paths must not be empty"));
  // Held until the move ends: no download, repair, uninstall or other move of the game starts
  // meanwhile. A record of its move left by a run that was cut off is settled first, so that the
  // game is in one place and its stored path names it.
  auto claim = state.use_checks().claim(game_uid, GameUse::Moving);
  if (!claim) {
    const util::IoError busy = util::IoError::with_kind(
        EBUSY, fmt::format("Cannot move {} while it is {}", game_uid, game_use_text(claim.error())));
    return unexpected(in_use_refusal(codes::kMoveGameInUse, RepositoryError(busy).display(), claim.error()));
  }
  for (const auto& [uid, record] : recorded_moves()) {
    if (uid == game_uid) settle_move(game_uid, record, settings, books, faults);
  }
  if (from == to) return {};
  if (is_filesystem_root(from) || is_filesystem_root(to)) {
    return failed(codes::kMovePathRefused, invalid_input("Move paths must not be filesystem root"));
  }
  // From here on the folders are the ones the guard resolved: the trimmed texts are checked
  // again, and no link met later can lead the move elsewhere.
  auto source = settings::resolve_install_path(from, settings);
  if (!source) return path_refused(source.error());
  auto target = settings::resolve_install_path(to, settings);
  if (!target) return path_refused(target.error());
  // A copy into its own source would copy itself without end.
  if (settings::is_within(*target, *source))
    return failed(codes::kMoveIntoSource, invalid_input("Destination must not be inside the source folder"));
  const OtherGames others = other_games(state, game_uid);
  if (auto refused = install_target_refusal(others, settings, game_uid, *target, to)) return unexpected(*refused);
  const std::string stored = books.stored_path();
  if (move_done(game_uid, *source, *target, stored)) return {};
  struct stat st {};
  if (::lstat(target->c_str(), &st) == 0) {
    return failed(codes::kMoveDestinationExists, util::IoError::with_kind(EEXIST, "Destination already exists"));
  }
  // Moving a root would take every game installed under it along.
  if (settings::holds_install_root(*source, settings)) {
    return failed(codes::kMovePathRefused, invalid_input("Move paths must not be or contain an install root"));
  }
  // The source is removed once moved: only this game's folder may go, and nothing of another game.
  if (auto game = check_game_folder(*source, stored); !game) return failed(codes::kMoveNotGameFolder, game.error());
  if (auto refused = move_source_refusal(others, game_uid, *source, from)) return unexpected(*refused);

  // A missing parent would otherwise fail the rename and turn a quick move into a full copy.
  std::error_code ignored;
  fs::create_directories(target->parent_path(), ignored);
  // Recorded before the disk is touched: a move cut off at any point is settled at the next start.
  if (int code = injected_fault(faults, "record", *target)) return io_failure(util::IoError::from_errno(code));
  if (auto recorded = record_game_move(game_uid, RecordedMove{from, to, source->native(), target->native()});
      !recorded) {
    return io_failure(recorded.error());
  }
  auto moved = [&] { return books.repoint(from, to); };
  auto renamed = rename_no_replace(*source, *target, faults);
  if (renamed) {
    if (auto noted = moved(); !noted) return path_not_saved(noted.error());
    forget_game_move(game_uid);
    KLOG_INFO(kMoveTarget, "Moved game {} from {} to {}", game_uid, from, to);
    return {};
  }
  if (renamed.error().os_code() == EEXIST) {
    forget_game_move(game_uid);
    return failed(codes::kMoveDestinationExists, util::IoError::with_kind(EEXIST, "Destination already exists"));
  }
  KLOG_WARN(kMoveTarget, "Failed to rename install dir for {}: {}. Falling back to copy.", game_uid,
            renamed.error().text());
  if (auto copied = move_by_copy(game_uid, *source, *target, moved, faults); !copied) return copied;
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
    return move_game_folder(settings, state, game_uid, from_path, to_path, catalogue_bookkeeping(state, game_uid));
  };
  co_return co_await rt.blocking(std::move(work));
}

}  // namespace kestro::catalog
