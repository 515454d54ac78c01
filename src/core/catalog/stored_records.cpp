/*
 * Builds one list of game records out of two sources on disk: the cached index gives the names,
 * and each game's settings file gives its install folder. Both passes write into one map keyed by
 * uid, so either may create a record and the other fills in its half. A source that fails is
 * skipped, and the list is built from whatever the other one gave. The coroutine at the end does
 * this on the blocking pool and hands the list to the repository state.
 */
#include "core/catalog/stored_records.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "core/catalog/game_folder.hpp"
#include "core/catalog/names.hpp"
#include "core/catalog/repository_index.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"

namespace kestro::catalog {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStoredRecordsTarget = "kestro_launcher_lib::services::repository";

// Of the cached index, only what names the games: the rest of each entry is passed over unread.
struct IndexedName {
  std::string name;
};
constexpr auto json_record(const IndexedName*) {
  using R = IndexedName;
  return json::record<R>("IndexedName", json::field("name", &R::name));
}
struct IndexedNames {
  json::OrderedMap<IndexedName> games;
};
constexpr auto json_record(const IndexedNames*) {
  using R = IndexedNames;
  return json::record<R>("IndexedNames", json::field("games", &R::games));
}

// uid -> record, so that a game met in both places is one record.
using Records = std::map<std::string, StoredFolder, std::less<>>;

// A new record starts with the uid in place of the name and no install path, so a game known only
// by its settings file still has a name. A later call for the same uid returns the record as it
// stands.
StoredFolder& record_of(Records& records, const std::string& uid) {
  auto [at, added] = records.try_emplace(uid);
  if (added) at->second = StoredFolder{uid, uid, {}};
  return at->second;
}

void add_cached_names(Records& records) {
  auto path = vaziza_cache_path();
  if (!path) return;
  auto bytes = persist::read_file_if_exists(*path, kIndexMaxBytes);
  if (!bytes) {
    KLOG_WARN(kStoredRecordsTarget, "Failed to read the cached index for the games' names: {}", bytes.error().text());
    return;
  }
  if (!*bytes) return;
  auto index = json::parse<IndexedNames>(**bytes);
  if (!index) {
    KLOG_WARN(kStoredRecordsTarget, "Failed to read the cached index for the games' names: {}", index.error().text());
    return;
  }
  for (auto& [uid, game] : index->games) record_of(records, uid).name = std::move(game.name);
}

void add_stored_paths(Records& records) {
  auto dir = data_dir();
  if (!dir) return;
  std::error_code ec;
  // Opening the folder and stepping through it report into the same `ec`, so a missing folder or a
  // failed step ends the loop quietly and the records gathered so far are kept.
  for (fs::directory_iterator it(*dir / "repositories", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string uid = it->path().filename().native();
    std::error_code kind;
    if (!is_plain_folder_name(uid) || !it->is_directory(kind)) continue;
    auto stored = read_game_settings_file(uid);
    if (!stored) {
      KLOG_WARN(kStoredRecordsTarget, "Failed to read the stored settings of {}: {}", uid, stored.error().display());
      continue;
    }
    if (*stored) record_of(records, uid).install_path = std::move((*stored)->install_path);
  }
}

}  // namespace

std::vector<StoredFolder> read_stored_records() {
  Records records;
  add_cached_names(records);
  add_stored_paths(records);
  std::vector<StoredFolder> out;
  out.reserve(records.size());
  for (auto& [uid, record] : records) out.push_back(std::move(record));
  return out;
}

Task<void> load_stored_records(Runtime& rt, RepoState& state, runtime::LoadLatch::Ticket read) {
  auto records = co_await rt.blocking([] { return read_stored_records(); });
  // The records must be in the state before the ticket is finished: work waiting on the latch
  // looks them up as soon as it is let through.
  state.set_stored_records(std::move(records));
  read.finish();
}

}  // namespace kestro::catalog
