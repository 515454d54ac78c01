#include "core/catalog/move_journal.hpp"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/persist/store_file.hpp"
#include "core/settings/app_dirs.hpp"

namespace kestro::catalog {

namespace {

constexpr std::string_view kJournalTarget = "kestro_launcher_lib::commands::games";
// A few moves at most are under way at once; a megabyte is far beyond that.
constexpr std::uint64_t kJournalMaxBytes = 1 << 20;

struct MoveJournal {
  std::map<std::string, RecordedMove> moves;
  // What the settling of each game's move kept at its old folder, until told (by game uid).
  std::map<std::string, MoveResult> left;
};
constexpr auto json_record(const MoveJournal*) {
  using R = MoveJournal;
  return json::record<R>("MoveJournal", json::field("moves", &R::moves).defaulted(),
                         json::field("keptAtOldFolder", &R::left).defaulted());
}

// The journal as it is read: every record on its own, so that one of the wrong shape does not
// take the others with it.
struct JournalText {
  std::map<std::string, nlohmann::json> moves;
  std::map<std::string, nlohmann::json> left;
};
constexpr auto json_record(const JournalText*) {
  using R = JournalText;
  return json::record<R>("MoveJournal", json::field("moves", &R::moves).defaulted(),
                         json::field("keptAtOldFolder", &R::left).defaulted());
}

// Each record of `texts` that can be read, into `records`; answers whether one could not be.
template <class Record>
bool read_each(const std::map<std::string, nlohmann::json>& texts, std::map<std::string, Record>& records,
               std::string_view what) {
  bool dropped = false;
  for (const auto& [game_uid, value] : texts) {
    auto record = json::from_value<Record>(value);
    if (!record) {
      KLOG_WARN(kJournalTarget, "Left out the unreadable record of {} of {}: {}", what, game_uid,
                record.error().text());
      dropped = true;
      continue;
    }
    records.emplace(game_uid, std::move(*record));
  }
  return dropped;
}

// Every read-change-write of the journal in this process, one at a time.
std::mutex& journal_mutex() {
  static std::mutex mu;
  return mu;
}

std::optional<std::filesystem::path> journal_path() {
  auto dir = settings::config_dir();
  if (!dir) return std::nullopt;
  return *dir / kMoveJournalFileName;
}

Expected<void, util::IoError> write_journal(const std::filesystem::path& path, const MoveJournal& journal);

// Under the journal's lock.
MoveJournal read_journal(const std::filesystem::path& path) {
  auto read = persist::read_store<JournalText>(path, kJournalMaxBytes);
  if (!read) {
    KLOG_WARN(kJournalTarget, "Failed to read the record of game moves {}: {}", path.native(), read.error().display());
    if (auto aside = persist::keep_file_aside(path, "unreadable"); aside) {
      KLOG_WARN(kJournalTarget, "Kept the unreadable record of game moves as {}", aside->native());
    }
    return {};
  }
  MoveJournal journal;
  const JournalText text = read->value_or(JournalText{});
  const bool moves_dropped = read_each(text.moves, journal.moves, "the move");
  const bool left_dropped = read_each(text.left, journal.left, "what a move kept at the old folder");
  if (moves_dropped || left_dropped) {
    // The file as it was stays beside, and the records that could be read are written again, so
    // that the one left out neither comes back nor is lost.
    if (auto aside = persist::keep_file_aside(path, "unreadable"); aside) {
      KLOG_WARN(kJournalTarget, "Kept the record of game moves as it was as {}", aside->native());
      if (auto written = write_journal(path, journal); !written) {
        KLOG_WARN(kJournalTarget, "Failed to write the record of game moves again: {}", written.error().text());
      }
    }
  }
  return journal;
}

Expected<void, util::IoError> write_journal(const std::filesystem::path& path, const MoveJournal& journal) {
  if (journal.moves.empty() && journal.left.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return unexpected(util::IoError::from_errno(ec.value()));
    return {};
  }
  return persist::write_store_file(path, json::to_pretty(journal), kJournalMaxBytes);
}

// What the settling of the game's move kept at the old folder, not yet told; with `take`, removed
// from the record too.
std::optional<MoveResult> left_of(std::string_view game_uid, bool take) {
  const auto path = journal_path();
  if (!path) return std::nullopt;
  std::lock_guard lock(journal_mutex());
  MoveJournal journal = read_journal(*path);
  auto found = journal.left.find(std::string(game_uid));
  if (found == journal.left.end()) return std::nullopt;
  MoveResult left = std::move(found->second);
  if (!take) return left;
  journal.left.erase(found);
  if (auto written = write_journal(*path, journal); !written) {
    KLOG_WARN(kJournalTarget, "Failed to remove what the move of {} kept at the old folder from its record: {}",
              game_uid, written.error().text());
  }
  return left;
}

}  // namespace

std::map<std::string, RecordedMove> recorded_moves() {
  const auto path = journal_path();
  if (!path) return {};
  std::lock_guard lock(journal_mutex());
  return read_journal(*path).moves;
}

Expected<void, util::IoError> record_game_move(std::string_view game_uid, const RecordedMove& move) {
  const auto path = journal_path();
  if (!path) return unexpected(util::IoError::custom("No configuration folder to record the move in"));
  std::lock_guard lock(journal_mutex());
  MoveJournal journal = read_journal(*path);
  journal.moves[std::string(game_uid)] = move;
  return write_journal(*path, journal);
}

void forget_game_move(std::string_view game_uid, std::optional<MoveResult> left) {
  const auto path = journal_path();
  if (!path) return;
  std::lock_guard lock(journal_mutex());
  MoveJournal journal = read_journal(*path);
  const bool forgot = journal.moves.erase(std::string(game_uid)) > 0;
  if (left) journal.left.insert_or_assign(std::string(game_uid), std::move(*left));
  if (!forgot && !left) return;
  if (auto written = write_journal(*path, journal); !written) {
    KLOG_WARN(kJournalTarget, "Failed to remove the record of the move of {}: {}", game_uid, written.error().text());
  }
}

std::optional<MoveResult> left_at_old_folder(std::string_view game_uid) { return left_of(game_uid, false); }

std::optional<MoveResult> take_left_at_old_folder(std::string_view game_uid) { return left_of(game_uid, true); }

}  // namespace kestro::catalog
