#include "core/catalog/move_journal.hpp"

#include <mutex>
#include <optional>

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

// Under the journal's lock.
MoveJournal read_journal(const std::filesystem::path& path) {
  auto read = persist::read_store<MoveJournal>(path, kJournalMaxBytes);
  if (read) return read->value_or(MoveJournal{});
  KLOG_WARN(kJournalTarget, "Failed to read the record of game moves {}: {}", path.native(), read.error().display());
  if (auto aside = persist::keep_file_aside(path, "unreadable"); aside) {
    KLOG_WARN(kJournalTarget, "Kept the unreadable record of game moves as {}", aside->native());
  }
  return {};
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
