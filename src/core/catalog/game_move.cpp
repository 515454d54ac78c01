#include "core/catalog/game_move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/catalog/folder_gate.hpp"
#include "core/catalog/game_folder.hpp"
#include "core/catalog/game_settings.hpp"
#include "core/catalog/game_use.hpp"
#include "core/catalog/install_commands.hpp"
#include "core/catalog/move_journal.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/log/log.hpp"
#include "core/settings/install_guard.hpp"
#include "core/util/env.hpp"
#include "core/util/folder_fd.hpp"
#include "core/util/folder_walk.hpp"
#include "core/util/io_error.hpp"
#include "core/util/secure_random.hpp"

namespace kestro::catalog {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMoveTarget = "kestro_launcher_lib::commands::games";
constexpr std::string_view kMoveSettingsTarget = "kestro_launcher_lib::services::repository";
// What ends the hidden name a copy is made under beside the destination.
constexpr std::string_view kStagingSuffix = ".kestro-move";

// A refusal or failure in the core's words, with the code the page says it by.
using Done = Expected<void, dispatch::Rejection>;

namespace codes = dispatch::codes;

Done failed(const dispatch::RefusalCode& code, util::IoError error) {
  return dispatch::reject(code, RepositoryError(std::move(error)).display());
}
Done io_failure(util::IoError error) { return failed(codes::kMoveFailed, std::move(error)); }
Done path_refused(std::string text) { return dispatch::reject(codes::kMovePathRefused, std::move(text)); }

// The copy of a move is made beside the destination under a hidden name unique to the move, which
// its record names before the name is made: a folder found there later is the move's own.
std::string new_staging_name(const fs::path& target) {
  unsigned char bytes[8];
  util::secure_random(bytes, sizeof bytes);
  std::string token;
  for (const unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return fmt::format(".{}.{}{}", target.filename().native(), token, kStagingSuffix);
}

// Whether `name` is a name new_staging_name gives beside `target`: a record naming anything else
// names nothing a move made.
bool is_staging_name(std::string_view name, const fs::path& target) {
  const std::string prefix = "." + target.filename().native() + ".";
  constexpr std::size_t kTokenSize = 16;
  if (name.size() != prefix.size() + kTokenSize + kStagingSuffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(kStagingSuffix)) {
    return false;
  }
  const std::string_view token = name.substr(prefix.size(), kTokenSize);
  return token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

RecordedId recorded_id(util::FileId id) { return RecordedId{id.dev, id.ino}; }
util::FileId file_id(const RecordedId& id) {
  return util::FileId{static_cast<dev_t>(id.dev), static_cast<ino_t>(id.ino)};
}

// The identity of the folder at `path` (a link at its name is no folder), or none.
std::optional<util::FileId> folder_id_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return util::file_id(st);
}

util::IoError io_error(int code) { return util::IoError::from_errno(code); }

// Removes the folder at `path` with everything in it, only while it is the folder `id`: its
// parent is opened from the root without following a link, and the folder is removed from there
// (what was removed before it turned out to be another stays removed; see remove_folder_at).
Expected<void, util::IoError> remove_proven_folder(const fs::path& path, util::FileId id, const TreeFaults* faults,
                                                   std::string_view last = {}) {
  auto parent = util::open_folder_without_links(path.parent_path(), false);
  if (!parent) return unexpected(io_error(parent.error()));
  const util::WalkHook* hook = faults && faults->before ? &faults->before : nullptr;
  return util::remove_folder_at(parent->get(), path.filename().native(), id, path, hook, last);
}

bool has_hash_file(const fs::path& folder) {
  struct stat st {};
  return ::lstat((folder / kHashFileName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What is left of the source of a copied move whose copy is in place.
enum class LeftAtSource {
  Copied,   // the game's folder, all of it (or what its removal left) at the destination
  Changed,  // anything else: it is not the move's to remove
};

// The source is the move's to remove only while it is what was copied: its hash file is the
// destination's, and everything in it is at the destination as it was copied. A source used (or
// replaced) since the copy is left alone. The hash file is removed last, so that a removal cut
// off part way still shows whose folder it was.
Expected<LeftAtSource, util::IoError> left_at_source(const fs::path& source, const fs::path& target) {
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

// Points the game's stored install path at the destination when it named the source, so the
// catalogue finds the game where it now is. Answers why it could not be saved (also logged).
Expected<void, std::string> repoint_install_path(RepoState& state, const std::string& game_uid, const std::string& from,
                                                 const std::string& to) {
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

// Whether `path` still resolves, inside the install roots, to the recorded folder `folder`: a path
// as the move was asked for leads to the folder the file work was done on (the stored path is held
// to the one, the files moved on the other), and a recorded folder leads to itself (no link has come
// into it, no location holding it was removed).
bool leads_to(const std::string& path, const std::string& folder, const settings::Settings& settings) {
  auto resolved = settings::resolve_install_path(path, settings);
  return resolved && resolved->native() == folder;
}

// Finishes or rolls back one recorded move (see settle_recorded_moves): removes only what the record
// proves the move made, leaves anything else where it is and says so. A record whose file work
// failed is kept, for the next try.
void settle_move(std::string_view game_uid, const RecordedMove& record, const settings::Settings& settings,
                 const MoveBookkeeping& books, const TreeFaults* faults) {
  const fs::path source(record.from);
  const fs::path target(record.to);
  auto leaving = [&](std::string_view why) {
    KLOG_WARN(kMoveTarget, "Not finishing the interrupted move of game {} from {} to {}: {}; left in place", game_uid,
              record.from_path, record.to_path, why);
  };
  auto failed_to_settle = [&](const util::IoError& error) {
    KLOG_WARN(kMoveTarget, "Failed to settle the move of {}: {}; kept for the next start", game_uid, error.text());
  };
  auto repointed = [&] {
    if (auto saved = books.repoint(record.from_path, record.to_path); !saved) {
      KLOG_WARN(kMoveTarget, "Failed to finish the move of {}: {}; kept for the next start", game_uid, saved.error());
      return false;
    }
    KLOG_INFO(kMoveTarget, "Moved game {} from {} to {}", game_uid, record.from_path, record.to_path);
    return true;
  };
  if (!leads_to(record.from, record.from, settings) || !leads_to(record.to, record.to, settings) ||
      !leads_to(record.from_path, record.from, settings) || !leads_to(record.to_path, record.to, settings)) {
    leaving("its folders are no longer those inside the install locations");
    return forget_game_move(game_uid);
  }
  // The copy begun beside the destination: the move's own by the name its record gave it (and,
  // once it was made, by its identity).
  if (record.staging && is_staging_name(*record.staging, target)) {
    const fs::path staging = target.parent_path() / *record.staging;
    if (const auto id = folder_id_at(staging)) {
      if (record.staging_id && *id != file_id(*record.staging_id)) {
        leaving(fmt::format("{} is not the copy the move made", staging.native()));
      } else {
        KLOG_INFO(kMoveTarget, "Removing unfinished move at {}", staging.native());
        if (auto removed = remove_proven_folder(staging, *id, faults); !removed)
          return failed_to_settle(removed.error());
      }
    }
  }
  const auto at_target = folder_id_at(target);
  const bool renamed = at_target && record.from_id && *at_target == file_id(*record.from_id);
  const bool copied = at_target && record.staging_id && *at_target == file_id(*record.staging_id);
  if (!renamed && !copied) {
    if (at_target) leaving(fmt::format("{} was not made by the move", record.to));
    // A record from before the moves recorded their folders proves nothing: only the stored path
    // follows a game whole at the destination (its records name it) and gone from the source.
    const auto named = installed_game_uid(target);
    if (!record.from_id && at_target && !folder_id_at(source) && named && *named == game_uid && !repointed()) return;
    KLOG_INFO(kMoveTarget, "Rolled back the interrupted move of game {} from {} to {}", game_uid, record.from_path,
              record.to_path);
    return forget_game_move(game_uid);
  }
  const auto at_source = folder_id_at(source);
  if (renamed || !at_source) {
    // The game is whole at the destination, and nothing of it at the source.
    if (!repointed()) return;
    return forget_game_move(game_uid);
  }
  // The source goes only while it is the folder that was moved, and the game's: its records name
  // this game (or no game), or the game's stored path names one side of the move (a game whose
  // first download was cut short has no records, and a removal cut off part way may have taken
  // them).
  const auto named_at_source = installed_game_uid(source);
  const std::string stored = books.stored_path();
  const bool game_at_source = named_at_source
                                  ? *named_at_source == game_uid
                                  : holds_install_records(source) || names_folder(stored, record.from_path) ||
                                        names_folder(stored, record.to_path);
  if (*at_source != file_id(*record.from_id) || !game_at_source) {
    leaving(fmt::format("{} is no longer the folder that was moved", record.from));
    return forget_game_move(game_uid);
  }
  auto left = left_at_source(source, target);
  if (!left) return failed_to_settle(left.error());
  if (*left == LeftAtSource::Changed) {
    leaving("the source changed after it was copied");
    // The source is the game: while the stored path still names it, the copy the move placed is
    // the one to go, once its own records show it is a copy of this game (they name it, or hold
    // the source's hash file). Otherwise both stay.
    const auto copy_of_game = [&] {
      if (const auto named = installed_game_uid(target)) return *named == game_uid;
      if (!has_hash_file(target)) return false;
      const auto same_hashes = same_file_content(source / kHashFileName, target / kHashFileName);
      return same_hashes && *same_hashes;
    };
    if (names_folder(stored, record.from_path) && copy_of_game()) {
      KLOG_INFO(kMoveTarget, "Removing the copy of game {} at {}", game_uid, record.to);
      if (auto removed = remove_proven_folder(target, *at_target, faults); !removed) {
        return failed_to_settle(removed.error());
      }
    }
    return forget_game_move(game_uid);
  }
  KLOG_INFO(kMoveTarget, "Finishing the interrupted move of game {} from {} to {}", game_uid, record.from_path,
            record.to_path);
  if (!repointed()) return;
  if (auto removed = remove_proven_folder(source, *at_source, faults, kHashFileName); !removed) {
    return failed_to_settle(removed.error());
  }
  forget_game_move(game_uid);
}

// Settles the recorded move of a game claimed for it, once its folders are claimed at the folder
// gate too: one another game works in now is left for later.
void settle_claimed_move(const settings::Settings& settings, RepoState& state, std::string_view game_uid,
                         const RecordedMove& record, const MoveBookkeeping& books, const TreeFaults* faults) {
  std::vector<std::unique_ptr<GameFolder>> held;
  for (const std::string& folder : {record.from, record.to}) {
    auto claimed = state.folder_gate().claim(state, settings, game_uid, fs::path(folder), folder, FolderWork::Settle,
                                             {codes::kMoveNotGameFolder});
    if (!claimed) {
      KLOG_INFO(kMoveTarget, "Left the interrupted move of game {} for later: {}", game_uid, claimed.error().message);
      return;
    }
    held.push_back(std::move(*claimed));
  }
  settle_move(game_uid, record, settings, books, faults);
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

// A move under way: the game's folder claimed and open, the folders holding it and the
// destination open, its record, and what follows the game once it is whole at the destination.
struct MoveWork {
  std::string_view game_uid;
  GameFolder& source;
  const fs::path& target;
  int source_parent;
  int target_parent;
  RecordedMove& record;
  const Moved& moved;
  const TreeFaults* faults;

  std::string target_name() const { return target.filename().native(); }
  fs::path staging() const { return target.parent_path() / *record.staging; }

  // The last steps once the game is whole at the destination: the stored path follows, what is
  // left of the source goes (its hash file last, and only while its name leads to the folder
  // moved), then the record of the move.
  Done finish(bool source_left) const {
    if (auto noted = moved(); !noted) return path_not_saved(noted.error());
    if (source_left) {
      const util::WalkHook* hook = faults && faults->before ? &faults->before : nullptr;
      if (auto removed =
              util::remove_folder_at(source_parent, source.name(), source.id(), source.path(), hook, kHashFileName);
          !removed) {
        return io_failure(removed.error());
      }
    }
    forget_game_move(game_uid);
    return {};
  }

  // Removes what a copy left under the staging name (only the folder the move made there); answers
  // whether nothing of it is left.
  bool discard_staging() const {
    if (!record.staging_id) return true;
    const util::WalkHook* hook = faults && faults->before ? &faults->before : nullptr;
    if (auto removed =
            util::remove_folder_at(target_parent, *record.staging, file_id(*record.staging_id), staging(), hook);
        !removed && !removed.error().is_not_found()) {
      KLOG_WARN(kMoveTarget, "Failed to remove unfinished copy {} of {}: {}; it goes at the next start",
                staging().native(), game_uid, removed.error().text());
      return false;
    }
    return true;
  }

  // The copy fallback: the source copied under the staging name, renamed into place, then removed.
  Done by_copy() const {
    auto give_up = [&] {
      // The record stays while a copy it names is left: settling removes it at the next start.
      if (discard_staging()) forget_game_move(game_uid);
    };
    if (int code = injected_fault(faults, "mkdir", staging())) {
      forget_game_move(game_uid);
      return io_failure(io_error(code));
    }
    if (::mkdirat(target_parent, record.staging->c_str(), 0755) != 0) {
      const int code = errno;
      forget_game_move(game_uid);
      if (code == EEXIST) {
        return failed(codes::kMoveDestinationExists,
                      util::IoError::with_kind(EEXIST, fmt::format("Destination already exists: {} is in the way "
                                                                   "of the copy",
                                                                   staging().native())));
      }
      return io_failure(io_error(code));
    }
    util::UniqueFd copy(::openat(target_parent, record.staging->c_str(), util::kWalkFolderFlags));
    struct stat st {};
    if (!copy || ::fstat(copy.get(), &st) != 0) {
      const int code = errno;
      // Still empty: the move's own folder goes by its name.
      ::unlinkat(target_parent, record.staging->c_str(), AT_REMOVEDIR);
      forget_game_move(game_uid);
      return io_failure(io_error(code));
    }
    // Recorded before anything is copied into it: the destination has this identity once the copy
    // is put in place, which tells settling that it is the move's.
    record.staging_id = recorded_id(util::file_id(st));
    if (auto recorded = record_game_move(game_uid, record); !recorded) {
      give_up();
      return io_failure(recorded.error());
    }
    // The source is removed once its copy is in place: only while it still is what was copied.
    // The game may be played (or its folder used) while a copy that takes minutes is made.
    auto state_now = [&]() -> Expected<TreeState, util::IoError> {
      util::UniqueFd top(::fcntl(source.fd(), F_DUPFD_CLOEXEC, 0));
      if (!top) return unexpected(io_error(errno));
      return tree_state(std::move(top));
    };
    auto copied_state = state_now();
    if (!copied_state) {
      give_up();
      return io_failure(copied_state.error());
    }
    util::UniqueFd from(::fcntl(source.fd(), F_DUPFD_CLOEXEC, 0));
    if (!from) {
      give_up();
      return io_failure(io_error(errno));
    }
    auto copied = copy_folder_into(std::move(from), std::move(copy), source.path(), staging(), faults);
    auto after = copied ? state_now() : unexpected(copied.error());
    if (!after || *after != *copied_state) {
      give_up();
      if (!after) return io_failure(after.error());
      KLOG_WARN(kMoveTarget, "Not moving game {}: {} changed while it was copied", game_uid, source.path().native());
      return failed(
          codes::kMoveSourceChanged,
          util::IoError::with_kind(EBUSY, "The game's folder changed while it was copied; nothing was moved"));
    }
    if (auto placed = rename_folder_at(target_parent, *record.staging, target_parent, target_name(), staging(), faults);
        !placed) {
      give_up();
      if (placed.error().os_code() == EEXIST)
        return failed(codes::kMoveDestinationExists, util::IoError::with_kind(EEXIST, "Destination already exists"));
      return io_failure(placed.error());
    }
    return finish(true);
  }
};

// Why the folder claimed could not be opened, in the move's words.
Done not_opened(const GameFolder& folder, int code, std::string_view shown) {
  if (code == EEXIST) {
    return dispatch::reject(codes::kMoveNotGameFolder,
                            fmt::format("{} is the folder of {}", shown, folder.other_game()));
  }
  return io_failure(io_error(code));
}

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

void settle_recorded_moves(const settings::Settings& settings, RepoState& state,
                           const std::function<MoveBookkeeping(const std::string& game_uid)>& books_for,
                           std::optional<std::string_view> only_game, const TreeFaults* faults) {
  for (const auto& [game_uid, record] : recorded_moves()) {
    if (only_game && game_uid != *only_game) continue;
    // A game in use is left for later: a move under way holds it until it ends (its record is no
    // cut-off move), and a game running from the source keeps it.
    auto claim = state.use_checks().claim(game_uid, GameUse::Moving);
    if (!claim) continue;
    settle_claimed_move(settings, state, game_uid, record, books_for(game_uid), faults);
  }
}

Task<void> settle_moves_at_start(Runtime& rt, RepoState& state) {
  settings::Settings settings = co_await load_settings_for(rt, "move");
  auto settle = [&state, settings = std::move(settings)] {
    settle_recorded_moves(settings, state,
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
    if (uid == game_uid) settle_claimed_move(settings, state, game_uid, record, books, faults);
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
  // Both folders are claimed at the folder gate for the move's time: the destination as a folder
  // the game may have to itself, the source as the game's own, holding no other game's.
  auto target_folder = state.folder_gate().claim(state, settings, game_uid, *target, to, FolderWork::Install,
                                                 {codes::kMoveNotGameFolder});
  if (!target_folder) return unexpected(std::move(target_folder.error()));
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
  auto source_folder = state.folder_gate().claim(state, settings, game_uid, *source, from, FolderWork::MoveAway,
                                                 {codes::kMoveNotGameFolder});
  if (!source_folder) return unexpected(std::move(source_folder.error()));
  if (auto opened = (*source_folder)->open(false); !opened) return not_opened(**source_folder, opened.error(), from);
  auto source_parent = (*source_folder)->open_parent(false);
  if (!source_parent) return io_failure(io_error(source_parent.error()));
  // A missing parent would otherwise fail the rename and turn a quick move into a full copy.
  auto target_parent = (*target_folder)->open_parent(true);
  if (!target_parent) return io_failure(io_error(target_parent.error()));

  // Recorded before the disk is touched: a move cut off at any point is settled at the next start.
  RecordedMove record{from,
                      to,
                      source->native(),
                      target->native(),
                      recorded_id((*source_folder)->id()),
                      new_staging_name(*target),
                      std::nullopt};
  if (int code = injected_fault(faults, "record", *target)) return io_failure(io_error(code));
  if (auto recorded = record_game_move(game_uid, record); !recorded) return io_failure(recorded.error());
  auto moved = [&] { return books.repoint(from, to); };
  const MoveWork work{game_uid, **source_folder, *target, source_parent->get(), target_parent->get(),
                      record,   moved,           faults};
  if (!(*source_folder)->is_at(source_parent->get())) {
    forget_game_move(game_uid);
    return failed(codes::kMoveSourceChanged,
                  util::IoError::with_kind(EBUSY, "The game's folder changed while it was copied; nothing was moved"));
  }
  auto renamed = rename_folder_at(source_parent->get(), (*source_folder)->name(), target_parent->get(),
                                  work.target_name(), *source, faults);
  if (renamed && folder_id_at(*target) != (*source_folder)->id()) {
    // Something swapped in at the source's name between the look and the rename was moved: it
    // goes back, and the game stays where it is.
    ::renameat2(target_parent->get(), work.target_name().c_str(), source_parent->get(),
                (*source_folder)->name().c_str(), RENAME_NOREPLACE);
    forget_game_move(game_uid);
    return failed(codes::kMoveSourceChanged,
                  util::IoError::with_kind(EBUSY, "The game's folder changed while it was copied; nothing was moved"));
  }
  if (renamed) {
    if (auto finished = work.finish(false); !finished) return finished;
    KLOG_INFO(kMoveTarget, "Moved game {} from {} to {}", game_uid, from, to);
    return {};
  }
  if (renamed.error().os_code() == EEXIST) {
    forget_game_move(game_uid);
    return failed(codes::kMoveDestinationExists, util::IoError::with_kind(EEXIST, "Destination already exists"));
  }
  KLOG_WARN(kMoveTarget, "Failed to rename install dir for {}: {}. Falling back to copy.", game_uid,
            renamed.error().text());
  if (auto copied = work.by_copy(); !copied) return copied;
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
