/*
 * Implements the cache as a map in memory with a JSON file following it. A store changes the map
 * under mu_, takes a generation number, and then has the blocking pool write a snapshot under
 * write_mu_; the numbers let one write serve several stores. Where both locks are needed,
 * write_mu_ is taken before mu_, and new code must keep that order to avoid a deadlock.
 */
#pragma once

// The definitions of FeedCache, for the two files that instantiate it.

#include <unistd.h>

#include <cerrno>

#include "core/catalog/feed_cache.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/time.hpp"

namespace kestro::catalog {

// A cache holds one short list or one status per game.
inline constexpr std::uint64_t kCacheFileMaxBytes = 16ull << 20;

// Only a reference to the traits is kept, so they must outlive the cache.
template <class Entry>
FeedCache<Entry>::FeedCache(const CacheTraits& traits) : traits_(traits), clock_(&util::unix_now_secs_u64) {}

template <class Entry>
FeedCache<Entry>::~FeedCache() = default;

template <class Entry>
std::optional<Entry> FeedCache<Entry>::get(std::string_view uid) const {
  std::shared_lock lock(mu_);
  // The copy is made before the lock is released; a pointer into the map could dangle after a
  // later store or clear.
  if (const Entry* e = entries_.find(uid)) return *e;
  return std::nullopt;
}

template <class Entry>
std::optional<Entry> FeedCache<Entry>::fallback(std::string_view uid, const FeedError& error) const {
  auto entry = get(uid);
  if (entry && !error.is_offline()) {
    KLOG_WARN(traits_.log_target, "Failed to fetch {} for {}, using cached fallback (age: {}s): {}", traits_.feed, uid,
              age_of(*entry), error.display());
  }
  return entry;
}

template <class Entry>
std::size_t FeedCache<Entry>::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

template <class Entry>
Task<Entry> FeedCache<Entry>::store(Runtime& rt, std::string uid, Entry entry) {
  entry.last_fetched = now();
  entry.is_stale = false;
  std::uint64_t generation = 0;
  {
    // This scope ends before the co_await: the write takes mu_ itself for its snapshot and would
    // wait for this lock, while the store waited for the write.
    std::unique_lock lock(mu_);
    // The entry is copied, not moved, because it is also the return value.
    entries_.insert_or_assign(std::move(uid), entry);
    generation = ++generation_;
  }
  auto write = [this, generation] { persist_now(generation); };
  co_await rt.blocking(std::move(write));
  co_return entry;
}

template <class Entry>
void FeedCache<Entry>::persist_now(std::uint64_t generation) {
  std::lock_guard writing(write_mu_);
  // A write that began after this store took its snapshot with this entry in it.
  if (written_generation_ >= generation) return;
  std::uint64_t snapshot_generation = 0;
  if (auto written = write_snapshot(snapshot_generation); !written) {
    KLOG_WARN(traits_.log_target, "Failed to persist {}: {}", traits_.label, written.error().display());
    // written_generation_ stays as it was, so the next write still sees its entries as unwritten
    // and tries again.
    return;
  }
  written_generation_ = snapshot_generation;
}

template <class Entry>
Expected<void, CacheError> FeedCache<Entry>::write_snapshot(std::uint64_t& generation) {
  auto file = path();
  if (!file) return unexpected(file.error());
  PersistentCache<Entry> snapshot;
  {
    std::shared_lock lock(mu_);
    snapshot.entries = entries_;
    // Read under the same lock as the copy, so the number matches the entries exactly. Serialising
    // and writing happen after the lock is released and do not hold up readers.
    generation = generation_;
  }
  std::string text;
  try {
    text = json::to_pretty(snapshot);
  } catch (const json::Error& e) {
    return unexpected(CacheError(e));
  }
  if (auto written = persist::write_store_file(*file, text, kCacheFileMaxBytes); !written)
    return unexpected(CacheError(written.error()));
  return {};
}

template <class Entry>
Expected<void, CacheError> FeedCache<Entry>::clear() {
  // Held until the file is gone, so no snapshot write can fall between emptying the map and the
  // unlink. If the unlink fails, the map is already empty.
  std::lock_guard writing(write_mu_);
  {
    std::unique_lock lock(mu_);
    entries_.clear();
    // No file is an empty cache: nothing stored so far needs writing.
    written_generation_ = ++generation_;
  }
  auto file = path();
  if (!file) return unexpected(file.error());
  if (::unlink(file->c_str()) != 0 && errno != ENOENT) return unexpected(CacheError(util::IoError::from_errno(errno)));
  return {};
}

template <class Entry>
void FeedCache<Entry>::load_from_disk() {
  const auto fail = [this](const CacheError& e) {
    KLOG_WARN(traits_.log_target, "Failed to load {} from disk: {}", traits_.label, e.display());
  };
  auto file = path();
  if (!file) return fail(file.error());
  // No file yet (the first start) is the one quiet case; a file that cannot be read is a failure.
  auto text = persist::read_file_if_exists(*file, kCacheFileMaxBytes);
  if (!text) return fail(text.error());
  // The outer result tells of a failed read, the inner optional of a missing file.
  if (!*text) return;
  auto stored = json::parse<PersistentCache<Entry>>(**text);
  if (!stored) return fail(stored.error());
  std::unique_lock lock(mu_);
  for (auto& [uid, entry] : stored->entries) {
    // Recomputed from the clock, whatever the file says: with a window of 300 seconds, an age of
    // 300 is fresh and 301 is stale.
    entry.is_stale = older_than_window(entry);
    entries_.insert_or_assign(uid, std::move(entry));
  }
  KLOG_INFO(traits_.log_target, "Loaded {} with {} entries", traits_.label, entries_.size());
}

}  // namespace kestro::catalog
