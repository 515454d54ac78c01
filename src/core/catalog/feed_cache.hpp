#pragma once

// What the news cache and the server-status cache share: their error, their clock, the way a
// game's feed site is found, and the cache itself: one entry per game uid behind a read-write
// lock, kept in one JSON file of the data directory.
//
// The lock is held only to copy or to replace entries, never across a request or a file write.
// Writes of the file are serialised and atomic: each takes a snapshot of the whole map after the
// writes before it, so the file never goes back to an older state and never holds a torn one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "core/catalog/errors.hpp"
#include "core/json/codec.hpp"
#include "core/json/error.hpp"
#include "core/json/ordered_map.hpp"
#include "core/runtime/task.hpp"
#include "core/util/expected.hpp"
#include "core/util/io_error.hpp"

namespace kestro::catalog {

class RepoState;

// The most a news or server-status answer may be; a longer one is a failed fetch.
inline constexpr std::uint64_t kFeedAnswerMaxBytes = 4u << 20;

class CacheError {
 public:
  enum class Kind { Io, Json, DataDirNotFound };

  CacheError(util::IoError e) : value_(std::move(e)) {}  // NOLINT: converts like the stores expect
  CacheError(json::Error e) : value_(std::move(e)) {}    // NOLINT
  static CacheError data_dir_not_found() { return CacheError(DirMissing{}); }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // "IO error: {}", "JSON error: {}" or "Data directory not found".
  std::string display() const;

 private:
  struct DirMissing {};
  explicit CacheError(DirMissing m) : value_(m) {}
  std::variant<util::IoError, json::Error, DirMissing> value_;
};

// Whole Unix seconds. The caches read the time only through theirs, so tests can set it.
using CacheClock = std::function<std::uint64_t()>;
// Seconds from `then` to `now`; 0 when `then` lies in the future (the clock was set back).
constexpr std::uint64_t age_secs(std::uint64_t now, std::uint64_t then) noexcept { return now > then ? now - then : 0; }

// <data directory>/<file name>.
Expected<std::filesystem::path, CacheError> cache_file_path(std::string_view file_name);

// Why a game's feed has no answer: offline mode (nothing was asked), release information that
// could not be read, or a failed request. The commands answer the last good entry for each.
class FeedError {
 public:
  FeedError(RepositoryError e) : value_(std::move(e)) {}  // NOLINT: converts like the services expect
  FeedError(AssetsError e) : value_(std::move(e)) {}      // NOLINT
  static FeedError offline() { return FeedError(Offline{}); }

  bool is_offline() const noexcept { return std::holds_alternative<Offline>(value_); }
  // The failed request behind the error; null when nothing was asked.
  const RepositoryError* request_error() const noexcept { return std::get_if<RepositoryError>(&value_); }
  // The wrapped error's text; "Offline mode enabled" for offline mode.
  std::string display() const;

 private:
  struct Offline {};
  explicit FeedError(Offline o) : value_(o) {}
  std::variant<Offline, RepositoryError, AssetsError> value_;
};

// The game's site key for the news and status services: the release information's `news`
// trimmed; none when the key is blank (there is nothing to ask). Offline mode, and release
// information that cannot be read (logged at WARN on `log_target`), are errors.
Task<Expected<std::optional<std::string>, FeedError>> feed_site(Runtime& rt, std::string uid,
                                                                std::string_view log_target);

// The file form of a cache: {"entries": {uid: entry, ...}}, entries in the map's order.
template <class Entry>
struct PersistentCache {
  json::OrderedMap<Entry> entries;
};
template <class Entry>
constexpr auto json_record(const PersistentCache<Entry>*) {
  using R = PersistentCache<Entry>;
  return json::record<R>(Entry::kFileRecord, json::field("entries", &R::entries));
}

// What tells the two caches apart.
struct CacheTraits {
  std::string_view file_name;  // "news-cache.json"
  std::uint64_t fresh_secs;    // an entry this old or younger is fresh
  std::string_view label;      // "news cache": the subject of the log lines
  std::string_view feed;       // "news": what a failed fetch did not get
  std::string_view log_target;
};

// Entry has `std::uint64_t lastFetched` and `bool isStale`. Defined in feed_cache_impl.hpp and
// instantiated for the two entry types.
template <class Entry>
class FeedCache {
 public:
  explicit FeedCache(const CacheTraits& traits);
  FeedCache(const FeedCache&) = delete;
  FeedCache& operator=(const FeedCache&) = delete;
  ~FeedCache();

  const CacheTraits& traits() const noexcept { return traits_; }

  // Tests: replace the clock before the cache is in use.
  void set_clock(CacheClock clock) { clock_ = std::move(clock); }
  std::uint64_t now() const { return clock_(); }
  std::uint64_t age_of(const Entry& e) const { return age_secs(now(), e.last_fetched); }
  bool older_than_window(const Entry& e) const { return age_of(e) > traits_.fresh_secs; }

  // A copy of the game's entry as stored.
  std::optional<Entry> get(std::string_view uid) const;
  // After a fetch that gave no answer: a copy of the game's entry to answer in its place, or none.
  // Logged at WARN unless offline mode asked nothing.
  std::optional<Entry> fallback(std::string_view uid, const FeedError& error) const;
  std::size_t size() const;

  // Makes `entry` the game's entry (lastFetched set to now, isStale false), then rewrites the
  // file and returns once a write holding this entry (or a later one) has ended. A failed write
  // is logged; the entry stays in memory. Returns the stored entry.
  Task<Entry> store(Runtime& rt, std::string uid, Entry entry);

  // Empties the cache and removes its file, synchronously: a store that began before ends
  // without writing its entry back, one that begins after writes the file anew.
  Expected<void, CacheError> clear();

  // Fills the cache from its file, synchronously: entries replace those of the same uid, each
  // marked stale when older than the window. A missing file changes nothing and logs nothing;
  // any other failure is logged and changes nothing.
  void load_from_disk();

  // The path of the file.
  Expected<std::filesystem::path, CacheError> path() const { return cache_file_path(traits_.file_name); }

 private:
  // Writes a snapshot unless one holding `generation` has been written already.
  void persist_now(std::uint64_t generation);
  Expected<void, CacheError> write_snapshot(std::uint64_t& generation);

  const CacheTraits& traits_;
  CacheClock clock_;
  mutable std::shared_mutex mu_;
  json::OrderedMap<Entry> entries_;
  std::uint64_t generation_ = 0;  // counts stores, under mu_
  std::mutex write_mu_;
  std::uint64_t written_generation_ = 0;  // the generation in the file, under write_mu_
};

}  // namespace kestro::catalog
