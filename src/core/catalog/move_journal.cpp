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
};
constexpr auto json_record(const MoveJournal*) {
  using R = MoveJournal;
  return json::record<R>("MoveJournal", json::field("moves", &R::moves).defaulted());
}

// The journal as it is read: every record on its own, so that one of the wrong shape does not
// take the others with it.
struct JournalText {
  std::map<std::string, nlohmann::json> moves;
};
constexpr auto json_record(const JournalText*) {
  using R = JournalText;
  return json::record<R>("MoveJournal", json::field("moves", &R::moves).defaulted());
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
  bool dropped = false;
  for (const auto& [game_uid, value] : read->value_or(JournalText{}).moves) {
    auto move = json::from_value<RecordedMove>(value);
    if (!move) {
      KLOG_WARN(kJournalTarget, "Left out the unreadable record of the move of {}: {}", game_uid, move.error().text());
      dropped = true;
      continue;
    }
    journal.moves.emplace(game_uid, std::move(*move));
  }
  if (dropped) {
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
  if (journal.moves.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return unexpected(util::IoError::from_errno(ec.value()));
    return {};
  }
  return persist::write_store_file(path, json::to_pretty(journal), kJournalMaxBytes);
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

void forget_game_move(std::string_view game_uid) {
  const auto path = journal_path();
  if (!path) return;
  std::lock_guard lock(journal_mutex());
  MoveJournal journal = read_journal(*path);
  if (journal.moves.erase(std::string(game_uid)) == 0) return;
  if (auto written = write_journal(*path, journal); !written) {
    KLOG_WARN(kJournalTarget, "Failed to remove the record of the move of {}: {}", game_uid, written.error().text());
  }
}

}  // namespace kestro::catalog
