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
using Refused = std::unexpected<dispatch::Rejection>;
using Moving = Expected<MoveAnswer, dispatch::Rejection>;

namespace codes = dispatch::codes;

Refused failed(const dispatch::RefusalCode& code, util::IoError error) {
  return dispatch::reject(code, RepositoryError(std::move(error)).display());
}
Refused io_failure(util::IoError error) { return failed(codes::kMoveFailed, std::move(error)); }
Refused path_refused(std::string text) { return dispatch::reject(codes::kMovePathRefused, std::move(text)); }
Refused source_changed() {
  return failed(codes::kMoveSourceChanged,
                util::IoError::with_kind(EBUSY, "The game's folder changed while it was copied; nothing was moved"));
}
Refused destination_exists() {
  return failed(codes::kMoveDestinationExists, util::IoError::with_kind(EEXIST, "Destination already exists"));
}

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

util::IoError io_error(int code) { return util::IoError::from_errno(code); }

const util::WalkHook* walk_hook(const TreeFaults* faults) {
  return faults && faults->before ? &faults->before : nullptr;
}

bool has_hash_file(const GameFolder& folder) { return holds_regular_file(folder.fd(), kHashFileName); }

// Why a removal keeps what it keeps, in the log and the answer.
constexpr std::string_view kChangedAfterCopy = "that changed after the copy";
constexpr std::string_view kNotPlacedOrCopied = "the launcher did not place or copy";

// What the source of a copied move holds alike at the destination whose copy is in place, when
// that is all of it (the game's folder, or what its removal left), else none: a source used (or
// replaced) since the copy is not the move's to remove. Its hash file must be the destination's.
// A file written near `since` is stamped recent.
Expected<std::optional<EntryStamps>, util::IoError> copied_from_source(const GameFolder& source,
                                                                       const GameFolder& target,
                                                                       const struct timespec& since) {
  auto alike = entries_alike(source, target, since);
  if (!alike) return unexpected(std::move(alike.error()));
  if (!alike->all) return std::nullopt;
  // An empty source is what a removal cut off after its last entry leaves.
  if (alike->entries.empty()) return std::move(alike->entries);
  // A game whose first download was cut short has no hash file on either side.
  if (has_hash_file(source) || has_hash_file(target)) {
    auto same_hashes = same_file_content(source, target, kHashFileName);
    if (!same_hashes) return unexpected(same_hashes.error());
    if (!*same_hashes) return std::nullopt;
  }
  return std::move(alike->entries);
}

// What a move calls once the game is whole at the destination: its bookkeeping, answering why it
// could not be saved.
using Moved = std::function<Expected<void, std::string>()>;

// A move whose game is whole at the destination but whose bookkeeping could not be saved. Its
// record stays, and settling it (at the next start, or before the next move of the game) points
// the stored path at the destination again.
Refused path_not_saved(const std::string& why) {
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
  if (!game_settings_path(game_uid)) return {};
  // Listed or not (a move asked for before the first list): a list on its way keeps the change.
  auto changed = state.change_stored_settings_now(game_uid, [&](GameSettings& s) {
    if (!names_folder(s.install_path, from)) return false;
    s.install_path = to;
    return true;
  });
  if (changed && !*changed) return {};
  return report(changed ? Expected<void, RepositoryError>{} : unexpected(std::move(changed.error())));
}

// Whether `path` still resolves, inside the install roots, to the recorded folder `folder`: a path
// as the move was asked for leads to the folder the file work was done on (the stored path is held
// to the one, the files moved on the other), and a recorded folder leads to itself (no link has come
// into it, no location holding it was removed).
bool leads_to(const std::string& path, const std::string& folder, const settings::Settings& settings) {
  auto resolved = settings::resolve_install_path(path, settings);
  return resolved && resolved->native() == folder;
}

// One side of a recorded move, claimed at the folder gate and opened there: `error` is 0 when it
// was opened, else why not (ENOENT nothing at its name, EEXIST its records name another game,
// ELOOP or ENOTDIR a link or a file at its name or on the way to it).
struct Side {
  GameFolder& folder;
  int error;

  bool open() const noexcept { return error == 0; }
  bool gone() const noexcept { return error == ENOENT; }
  bool is(const std::optional<RecordedId>& id) const { return open() && id && folder.id() == file_id(*id); }
  std::optional<std::string> named() const {
    return open() ? installed_game_uid_at(folder.fd()) : std::optional<std::string>{};
  }
};

Side open_side(GameFolder& folder) {
  auto opened = folder.open(false);
  return Side{folder, opened ? 0 : opened.error()};
}

// Finishes or rolls back one recorded move (see settle_recorded_moves) in its two folders, claimed
// for it: removes only what the record proves the move made, leaves anything else where it is and
// says so. A record whose file work failed is kept, for the next try. A move finished here that
// kept something at the source leaves that in its stead (forget_game_move), for the game's next
// move to answer, as the move would have.
void settle_move(std::string_view game_uid, const RecordedMove& record, const settings::Settings& settings,
                 const MoveBookkeeping& books, const PlacedFilesReader& reader, GameFolder& from, GameFolder& to,
                 const TreeFaults* faults) {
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
  // Removes what `proof` shows from one side; answers what it kept, none when it failed (logged
  // either way).
  auto remove_from = [&](const GameFolder& folder, const RemovalProof& proof,
                         std::string_view why) -> std::optional<ProvenRemoval> {
    auto removed = remove_proven(folder, proof, faults);
    if (!removed) {
      failed_to_settle(removed.error().second);
      return std::nullopt;
    }
    if (removed->kept > 0) KLOG_WARN(kMoveTarget, "{}", kept_text(*removed, why, folder.path().native()));
    return std::move(*removed);
  };
  if (!leads_to(record.from, record.from, settings) || !leads_to(record.to, record.to, settings) ||
      !leads_to(record.from_path, record.from, settings) || !leads_to(record.to_path, record.to, settings)) {
    leaving("its folders are no longer those inside the install locations");
    return forget_game_move(game_uid);
  }
  const Side source = open_side(from);
  const Side target = open_side(to);
  // The copy begun beside the destination: the move's own by the name its record gave it (and,
  // once it was made, by its identity). It holds nothing but what the move copied into it.
  if (record.staging && is_staging_name(*record.staging, to.path())) {
    const fs::path staging = to.path().parent_path() / *record.staging;
    struct stat st {};
    auto parent = to.open_parent(false);
    if (parent && ::fstatat(parent->get(), record.staging->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      if (record.staging_id && util::file_id(st) != file_id(*record.staging_id)) {
        leaving(fmt::format("{} is not the copy the move made", staging.native()));
      } else if (!record.staging_id) {
        // A move records the identity of the folder it made there before it copies anything into
        // it: without one, the move's folder can only be empty, and anything in it is not the
        // move's.
        if (int code = injected_fault(faults, "remove", staging)) return failed_to_settle(io_error(code));
        if (::unlinkat(parent->get(), record.staging->c_str(), AT_REMOVEDIR) == 0) {
          KLOG_INFO(kMoveTarget, "Removing unfinished move at {}", staging.native());
        } else if (errno == ENOTEMPTY || errno == EEXIST) {
          leaving(fmt::format("{} holds what the move did not put there", staging.native()));
        } else if (errno != ENOENT) {
          return failed_to_settle(io_error(errno));
        }
      } else {
        KLOG_INFO(kMoveTarget, "Removing unfinished move at {}", staging.native());
        if (auto removed =
                util::remove_folder_at(parent->get(), *record.staging, util::file_id(st), staging, walk_hook(faults));
            !removed) {
          return failed_to_settle(removed.error());
        }
      }
    }
  }
  const bool renamed = target.is(record.from_id);
  const bool copied = target.is(record.staging_id);
  const auto named_at_target = target.named();
  if (!renamed && !copied) {
    if (!target.gone()) leaving(fmt::format("{} was not made by the move", record.to));
    // A record from before the moves recorded their folders proves nothing: only the stored path
    // follows a game whole at the destination (its records name it) and gone from the source.
    if (!record.from_id && target.open() && source.gone() && named_at_target == game_uid && !repointed()) return;
    KLOG_INFO(kMoveTarget, "Rolled back the interrupted move of game {} from {} to {}", game_uid, record.from_path,
              record.to_path);
    return forget_game_move(game_uid);
  }
  // The destination holds the game only when its records say so: they name the game, or name no
  // game as the game's own records at the source do (a game installed before the records named
  // it, or whose first download was cut short). Identities alone could be a folder of the
  // player's that took the number of one the move made.
  const auto named_at_source = source.named();
  const bool game_at_target = named_at_target ? *named_at_target == game_uid : !named_at_source;
  if (!game_at_target) {
    leaving(fmt::format("{} does not hold the records of the game", record.to));
    return forget_game_move(game_uid);
  }
  if (renamed || source.gone()) {
    // The game folder renamed there leaves nothing at the source's name: something there now means
    // the record does not tell what became of the game.
    if (!source.gone()) {
      leaving(fmt::format("{} is still there", record.from));
      return forget_game_move(game_uid);
    }
    // The game is whole at the destination, and nothing of it at the source.
    if (!repointed()) return;
    return forget_game_move(game_uid);
  }
  // The source goes only while it is the folder that was moved, and the game's: its records name
  // this game (a folder whose records name another game is not opened), or name none while it
  // holds records or the game's stored path names one side of the move (a game whose first
  // download was cut short has no records, and a removal cut off part way may have taken them).
  const std::string stored = books.stored_path();
  const bool game_at_source =
      source.open() && (named_at_source || holds_install_records_at(from.fd()) ||
                        names_folder(stored, record.from_path) || names_folder(stored, record.to_path));
  if (!source.is(record.from_id) || !game_at_source) {
    leaving(fmt::format("{} is no longer the folder that was moved", record.from));
    return forget_game_move(game_uid);
  }
  // A file's change time tells nothing of a write in the tick it was copied or is looked at now:
  // one changed near either, or since, goes from one side only once its bytes are those of the
  // other. A record from before the moves kept when their copy began cannot tell a file changed
  // after its copy from one changed before: each is compared by its bytes (every change time is
  // near or after the epoch).
  struct timespec since = file_clock_now(faults);
  if (!record.copy_started) {
    since = {};
  } else if (*record.copy_started < since.tv_sec) {
    since = {*record.copy_started, 0};
  }
  auto at_target = copied_from_source(from, to, since);
  if (!at_target) return failed_to_settle(at_target.error());
  // The move had put its copy in place and pointed the stored path at it, and was cut off as it
  // removed the source, into which something was written meanwhile: the source goes as that
  // removal takes it, what the destination holds alike, and what changed since stays.
  if (!*at_target && names_folder(stored, record.to_path)) {
    auto alike = entries_alike(from, to, since);
    if (!alike) return failed_to_settle(alike.error());
    at_target = std::move(alike->entries);
  }
  if (*at_target) {
    KLOG_INFO(kMoveTarget, "Finishing the interrupted move of game {} from {} to {}", game_uid, record.from_path,
              record.to_path);
    if (!repointed()) return;
    // What the destination holds alike, while it is still as it was looked at: the hash file last.
    auto removed =
        remove_from(from, RemovalProof{nullptr, &**at_target, std::string(kHashFileName), to.fd()}, kChangedAfterCopy);
    if (!removed) return;
    if (removed->kept == 0) return forget_game_move(game_uid);
    return forget_game_move(game_uid, MoveResult{removed->kept, std::move(removed->kept_examples), record.from_path});
  }
  leaving("the source changed after it was copied");
  // The source is the game: while the stored path still names it, the copy the move placed is the
  // one to go, once its own records show it is a copy of this game (they name it, or hold the
  // source's hash file). What goes is what its hash file lists and what the source holds alike;
  // anything else in it stays. Otherwise both stay.
  const auto copy_of_game = [&] {
    if (named_at_target) return true;  // naming this game: checked above
    if (!has_hash_file(to)) return false;
    const auto same_hashes = same_file_content(from, to, kHashFileName);
    return same_hashes && *same_hashes;
  };
  if (names_folder(stored, record.from_path) && copy_of_game()) {
    KLOG_INFO(kMoveTarget, "Removing the copy of game {} at {}", game_uid, record.to);
    auto placed = reader.read(to.io());
    if (!placed) return failed_to_settle(util::IoError::with_kind(EINVAL, std::move(placed.error())));
    auto at_source = entries_alike(to, from, since);
    if (!at_source) return failed_to_settle(at_source.error());
    if (!remove_from(to, RemovalProof{&*placed, &at_source->entries, placed->last, from.fd()}, kNotPlacedOrCopied)) {
      return;
    }
  }
  return forget_game_move(game_uid);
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
  settle_move(game_uid, record, settings, books, state.placed_files(), *held[0], *held[1], faults);
}

// Whether the folder `source` is where the settling of the game's move kept what was written into
// it as the move ran, not told yet: it holds no install records, only that.
bool kept_untold_at(std::string_view game_uid, const fs::path& source) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || holds_install_records(source)) return false;
  const auto left = left_at_old_folder(game_uid);
  if (!left) return false;
  auto real = settings::resolve_path(left->kept_in);
  return real && *real == source;
}

// Whether a move asked for is done already: the game is at the destination (a folder whose
// version record names no other game; one whose first download was cut short holds no records
// yet), which its stored path names, and the source is gone, or holds only what the settling that
// finished the move kept there, not told yet. Its retry (the page's, after a cut-off move that the
// start finished) then has nothing left to do, and changes nothing.
bool move_done(std::string_view game_uid, const fs::path& source, const fs::path& target, const std::string& stored) {
  struct stat st {};
  if ((::lstat(source.c_str(), &st) == 0 || errno != ENOENT) && !kept_untold_at(game_uid, source)) return false;
  if (::lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (stored.empty() || !fs::path(stored).is_absolute()) return false;
  auto real = settings::resolve_path(stored);
  if (!real || *real != target) return false;
  const auto named = installed_game_uid(target);
  return !named || *named == game_uid;
}

bool is_filesystem_root(const std::string& path) { return fs::path(path).relative_path().empty(); }

// A move under way: the game's folder claimed and open, the folder holding the destination open,
// its record, and what follows the game once it is whole at the destination.
struct MoveWork {
  std::string_view game_uid;
  GameFolder& source;
  const fs::path& target;
  int target_parent;
  RecordedMove& record;
  const Moved& moved;
  const TreeFaults* faults;

  std::string target_name() const { return target.filename().native(); }
  fs::path staging() const { return target.parent_path() / *record.staging; }

  // The last steps once the game is whole at the destination: the stored path follows, what the
  // copy took goes from the source while it is as the copy found it (a file written near the copy
  // once its bytes are those in `copy`, the open folder the copy was made in; the hash file last,
  // and the folder itself only once empty and while its name leads to the folder moved), then the
  // record of the move. Answers what was kept at the source.
  Moving finish(const EntryStamps* copied, int copy) const {
    if (auto noted = moved(); !noted) return path_not_saved(noted.error());
    if (!copied) {
      forget_game_move(game_uid);
      return MoveAnswer{};
    }
    const RemovalProof proof{nullptr, copied, std::string(kHashFileName), copy};
    auto removed = remove_proven(source, proof, faults);
    if (!removed) return io_failure(std::move(removed.error().second));
    forget_game_move(game_uid);
    // Named last, as the old folder is when the move answers.
    if (!removed->top_removed) name_what_is_left(source, proof, *removed);
    if (removed->kept == 0) return MoveAnswer{};
    KLOG_WARN(kMoveTarget, "{}", kept_text(*removed, kChangedAfterCopy, source.path().native()));
    return MoveResult{removed->kept, std::move(removed->kept_examples), record.from_path};
  }

  // Removes what a copy left under the staging name (only the folder the move made there); answers
  // whether nothing of it is left.
  bool discard_staging() const {
    if (!record.staging_id) return true;
    if (auto removed = util::remove_folder_at(target_parent, *record.staging, file_id(*record.staging_id), staging(),
                                              walk_hook(faults));
        !removed && !removed.error().is_not_found()) {
      KLOG_WARN(kMoveTarget, "Failed to remove unfinished copy {} of {}: {}; it goes at the next start",
                staging().native(), game_uid, removed.error().text());
      return false;
    }
    return true;
  }

  // The copy fallback: the source copied under the staging name, renamed into place, then what it
  // took removed from the source.
  Moving by_copy() const {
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
    // is put in place, which tells settling that it is the move's; and when the copy began, which
    // tells settling which files it may have read as they were written.
    record.staging_id = recorded_id(util::file_id(st));
    const struct timespec started = file_clock_now(faults);
    record.copy_started = started.tv_sec;
    if (auto recorded = record_game_move(game_uid, record); !recorded) {
      give_up();
      return io_failure(recorded.error());
    }
    // The game may be played (or its folder used) while a copy that takes minutes is made: a
    // source that changed meanwhile is not moved.
    auto copied_state = tree_state(source);
    if (!copied_state) {
      give_up();
      return io_failure(copied_state.error());
    }
    // The folder copied into stays open here, whatever its name, for the bytes of the files written
    // near the copy's start: the copy walks (and closes) a descriptor of its own.
    const util::UniqueFd copied_into(::fcntl(copy.get(), F_DUPFD_CLOEXEC, 0));
    if (!copied_into) {
      const int code = errno;
      give_up();
      return io_failure(io_error(code));
    }
    auto copied = copy_game_folder(source, std::move(copy), staging(), started, faults);
    auto after = copied ? tree_state(source) : unexpected(copied.error());
    if (!after || *after != *copied_state) {
      give_up();
      if (!after) return io_failure(after.error());
      KLOG_WARN(kMoveTarget, "Not moving game {}: {} changed while it was copied", game_uid, source.path().native());
      return source_changed();
    }
    if (auto placed = rename_folder_at(target_parent, *record.staging, target_parent, target_name(), staging(), faults);
        !placed) {
      give_up();
      if (placed.error().os_code() == EEXIST) return destination_exists();
      return io_failure(placed.error());
    }
    return finish(&*copied, copied_into.get());
  }
};

// Why the folder claimed could not be opened, in the move's words.
Refused not_opened(const GameFolder& folder, int code) {
  if (code == EEXIST) return unexpected(folder.other_game_refusal());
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

namespace {

// move_game_folder but for what an earlier settling left.
Moving move_checked(const settings::Settings& settings, RepoState& state, std::string_view game_uid,
                    const std::string& from_path, const std::string& to_path, const MoveBookkeeping& books,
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
  // the game may have to itself (one that is there is refused below, so the gate does not look
  // through it), the source as the game's own, holding no other game's.
  auto target_folder = state.folder_gate().claim(state, settings, game_uid, *target, to, FolderWork::MoveInto,
                                                 {codes::kMoveNotGameFolder});
  if (!target_folder) return unexpected(std::move(target_folder.error()));
  const std::string stored = books.stored_path();
  if (move_done(game_uid, *source, *target, stored)) return {};
  struct stat st {};
  if (::lstat(target->c_str(), &st) == 0) return destination_exists();
  // Moving a root would take every game installed under it along.
  if (settings::holds_install_root(*source, settings)) {
    return failed(codes::kMovePathRefused, invalid_input("Move paths must not be or contain an install root"));
  }
  // The source is removed once moved: only this game's folder may go, and nothing of another game.
  if (auto game = check_game_folder(*source, stored); !game) return failed(codes::kMoveNotGameFolder, game.error());
  auto source_folder = state.folder_gate().claim(state, settings, game_uid, *source, from, FolderWork::MoveAway,
                                                 {codes::kMoveNotGameFolder});
  if (!source_folder) return unexpected(std::move(source_folder.error()));
  if (auto opened = (*source_folder)->open(false); !opened) return not_opened(**source_folder, opened.error());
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
  const MoveWork work{game_uid, **source_folder, *target, target_parent->get(), record, moved, faults};
  if (!(*source_folder)->is_at(source_parent->get())) {
    forget_game_move(game_uid);
    return source_changed();
  }
  auto renamed = rename_folder_at(source_parent->get(), (*source_folder)->name(), target_parent->get(),
                                  work.target_name(), *source, faults);
  if (renamed && (::fstatat(target_parent->get(), work.target_name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                  util::file_id(st) != (*source_folder)->id())) {
    // Something swapped in at the source's name between the look and the rename was moved: it
    // goes back, and the game stays where it is.
    ::renameat2(target_parent->get(), work.target_name().c_str(), source_parent->get(),
                (*source_folder)->name().c_str(), RENAME_NOREPLACE);
    forget_game_move(game_uid);
    return source_changed();
  }
  if (renamed) {
    auto finished = work.finish(nullptr, -1);
    if (finished) KLOG_INFO(kMoveTarget, "Moved game {} from {} to {}", game_uid, from, to);
    return finished;
  }
  if (renamed.error().os_code() == EEXIST) {
    forget_game_move(game_uid);
    return destination_exists();
  }
  KLOG_WARN(kMoveTarget, "Failed to rename install dir for {}: {}. Falling back to copy.", game_uid,
            renamed.error().text());
  auto copied = work.by_copy();
  if (copied) KLOG_INFO(kMoveTarget, "Moved game {} from {} to {}", game_uid, from, to);
  return copied;
}

}  // namespace

Expected<MoveAnswer, dispatch::Rejection> move_game_folder(const settings::Settings& settings, RepoState& state,
                                                           std::string_view game_uid, const std::string& from_path,
                                                           const std::string& to_path, const MoveBookkeeping& books,
                                                           const TreeFaults* faults) {
  auto answer = move_checked(settings, state, game_uid, from_path, to_path, books, faults);
  // A move cut off and finished by the settling (at the start of this run or an earlier one, or
  // first thing in this move) that kept something at its old folder says so in the answer of the
  // game's next move that succeeds: the page's retry, the player's first chance to hear of it. A
  // move that kept something itself says that instead (the settling's stays in the log).
  if (answer) {
    auto left = take_left_at_old_folder(game_uid);
    if (!*answer) *answer = std::move(left);
  }
  return answer;
}

Task<Expected<MoveAnswer, dispatch::Rejection>> move_game(Runtime& rt, RepoState& state, std::string game_uid,
                                                          std::string from_path, std::string to_path) {
  // The stored path follows the move, in the list or, before the list, in the stored records
  // (which a list on its way keeps).
  settings::Settings settings = co_await load_settings_for_folder_work(rt, state, "move");
  auto work = [&state, settings = std::move(settings), game_uid = std::move(game_uid), from_path = std::move(from_path),
               to_path = std::move(to_path)] {
    return move_game_folder(settings, state, game_uid, from_path, to_path, catalogue_bookkeeping(state, game_uid));
  };
  co_return co_await rt.blocking(std::move(work));
}

}  // namespace kestro::catalog
