#pragma once

// A list (or a record of lists) kept in memory and written whole to one JSON file after every
// change, loaded once at start in the background: the shape of both the activity log and the
// play-session store.
//
// - One read-write lock, held only for an in-memory step, never across a file access.
// - A load latch: the start-up load holds it; changes, saves and readers that must not see the
//   half-made store wait for it.
// - Saves take turns, and each copies the list only when its turn comes, so the newest list is
//   what ends on disk; a save that finds the list written as it stands (an earlier save in the
//   queue took its change along) writes nothing. Files are replaced atomically.
// - A file that could not be read at start and could not be moved aside either is never saved
//   over.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json/error.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/persist/persist_error.hpp"
#include "core/persist/store_file.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/load_latch.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/expected.hpp"

namespace kestro::activity {

using StorePath = Expected<std::filesystem::path, persist::PersistError>;

// `Content` is what is kept and saved: a list, or a record with a `size()` (what a save counts).
template <class Content>
class SavedStore {
 public:
  SavedStore() = default;
  SavedStore(const SavedStore&) = delete;
  SavedStore& operator=(const SavedStore&) = delete;

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(f)(std::as_const(items_));
  }
  // Every write counts as a change to save.
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mu_);
    ++generation_;
    return std::forward<F>(f)(items_);
  }
  std::size_t size() const {
    std::shared_lock lock(mu_);
    return items_.size();
  }
  Content copy() const {
    std::shared_lock lock(mu_);
    return items_;
  }

  runtime::LoadLatch& load_latch() noexcept { return load_latch_; }
  Task<void> wait_loaded() { return load_latch_.wait(); }

  template <class U>
  friend struct StoreSaves;

 private:
  mutable std::shared_mutex mu_;
  Content items_;
  std::uint64_t generation_ = 0;
  runtime::LoadLatch load_latch_;

  runtime::AsyncMutex save_turn_;
  std::uint64_t written_generation_ = 0;  // under save_turn_
  bool file_left_alone_ = false;          // under save_turn_
};

// Where a save went.
struct SavedFile {
  std::filesystem::path path;
  std::size_t count = 0;
  bool written = false;  // false: the file already held the list
};

template <class T>
using SavedList = SavedStore<std::vector<T>>;

template <class Content>
struct StoreSaves {
  // Writes `text(list)` to `path()`, after any save under way; a text longer than `max_bytes`
  // (the limit its load reads with) is refused and the file keeps what it held.
  template <class PathFn, class TextFn>
  static Task<Expected<SavedFile, persist::PersistError>> save(Runtime& rt, SavedStore<Content>& list, PathFn path_fn,
                                                               TextFn text_fn, std::uint64_t max_bytes) {
    auto turn = co_await list.save_turn_.lock();
    Content items;
    std::uint64_t generation = 0;
    {
      std::shared_lock lock(list.mu_);
      generation = list.generation_;
      if (generation != list.written_generation_) items = list.items_;
    }
    auto path = path_fn();
    if (!path) co_return unexpected(path.error());
    if (generation == list.written_generation_) co_return SavedFile{std::move(*path), 0, false};
    if (list.file_left_alone_) {
      co_return unexpected(persist::PersistError(
          util::IoError::custom(fmt::format("{} could not be read at start and is left unchanged", path->string()))));
    }
    auto write = [items = std::move(items), target = *path, text_fn,
                  max_bytes]() -> Expected<SavedFile, persist::PersistError> {
      std::string text;
      try {
        text = text_fn(items);
      } catch (const json::Error& e) {
        return unexpected(persist::PersistError(e));
      }
      if (auto written = persist::write_store_file(target, text, max_bytes); !written) {
        return unexpected(persist::PersistError(written.error()));
      }
      return SavedFile{target, items.size(), true};
    };
    auto saved = co_await rt.blocking(std::move(write));
    if (saved) list.written_generation_ = generation;
    co_return saved;
  }

  // The load has left the file in place though it could not use it: no save replaces it.
  static Task<void> leave_file_alone(SavedStore<Content>& list) {
    auto turn = co_await list.save_turn_.lock();
    list.file_left_alone_ = true;
  }
};

template <class T>
using ListSaves = StoreSaves<std::vector<T>>;

// What the start-up read of a list's file found.
template <class Record>
struct ListFileLoad {
  std::optional<std::filesystem::path> path;  // none: the configuration folder is unknown
  persist::StoreLoad<Record> store;
  std::optional<persist::PersistError> error;  // the path's or the file's failure
};

// Reads the file on the calling thread (run it on the blocking pool); an unusable file is moved
// aside under `aside_tag`.
template <class Record, class PathFn>
ListFileLoad<Record> read_list_file(PathFn path_fn, std::uint64_t max_bytes, std::string_view aside_tag) {
  ListFileLoad<Record> out;
  auto path = path_fn();
  if (!path) {
    out.error = path.error();
    return out;
  }
  out.path = *path;
  out.store = persist::load_store_file<Record>(*path, max_bytes, aside_tag);
  out.error = out.store.error;
  return out;
}

}  // namespace kestro::activity
