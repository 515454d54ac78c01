#pragma once

// The release manifest of a game (served by the content host, kept in an install folder as the
// hash file ".hashes.json"): fragments by name, each with its packs and its files by relative
// path. Read in one pass from the bytes into these records; every hash and path is checked and
// normalised while it is read (content_names.hpp), so nothing built from a manifest can name a
// place outside the install folder.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/error.hpp"
#include "core/json/ordered_map.hpp"
#include "core/util/expected.hpp"
#include "core/util/io_error.hpp"

namespace kestro::gamefiles {

// The most a release manifest may be, fetched or stored: a game of a few hundred thousand files
// stays well within it.
inline constexpr std::uint64_t kManifestMaxBytes = 256u << 20;

// The hash file of an install folder: the whole manifest of its last successful download.
inline constexpr std::string_view kHashFileName = ".hashes.json";
// The folder in an install folder where a download keeps its partial files.
inline constexpr std::string_view kInstallTempFolderName = ".kestro_tmp";

// Whether a normalised manifest path is, or lies under, a name the launcher keeps for itself at
// the top of an install folder (the hash file, the version files, the temporary folder). The
// manifest readers refuse such paths: a release listing them would have its download or a
// repair overwrite the launcher's own records, or see its files removed with the temporary
// folder.
bool is_reserved_manifest_path(std::string_view path) noexcept;

// A file's content hash held inside its manifest entry: a release lists a million files, and a
// separately allocated string for each hash would cost more than the rest of the entry. Text
// that is not a hash is kept only as far as an error message shows it (its first 40 characters).
class ContentHash {
 public:
  static constexpr std::size_t kLength = 40;

  ContentHash() = default;
  ContentHash(std::string_view text) noexcept { assign(text); }
  ContentHash(const std::string& text) noexcept { assign(text); }
  ContentHash(const char* text) noexcept { assign(text); }

  void assign(std::string_view text) noexcept {
    length_ = static_cast<std::uint8_t>(std::min(text.size(), kLength + 1));
    std::copy_n(text.data(), std::min(text.size(), kLength), digits_.begin());
  }
  // As normalize_content_hash (content_names.hpp) does for a string.
  bool normalize() noexcept;

  std::string_view view() const noexcept { return {digits_.data(), std::min<std::size_t>(length_, kLength)}; }
  operator std::string_view() const noexcept { return view(); }
  // Whether the text was longer than what is kept.
  bool cut() const noexcept { return length_ > kLength; }

  bool operator==(const ContentHash& other) const noexcept {
    return length_ == other.length_ && view() == other.view();
  }
  bool operator==(std::string_view text) const noexcept { return !cut() && view() == text; }
  bool operator==(const std::string& text) const noexcept { return *this == std::string_view(text); }

 private:
  std::array<char, kLength> digits_{};
  std::uint8_t length_ = 0;
};

struct DodeFile {
  ContentHash hash;
  std::uint64_t size = 0;
  bool executable = false;
  bool operator==(const DodeFile&) const = default;
};
constexpr auto json_record(const DodeFile*) {
  using R = DodeFile;
  return json::record<R>("DodeFile", json::field("hash", &R::hash), json::field("size", &R::size),
                         json::field("executable", &R::executable).defaulted());
}

struct DodePack {
  std::vector<std::string> hashes;
  std::uint64_t size = 0;
  bool operator==(const DodePack&) const = default;
};
constexpr auto json_record(const DodePack*) {
  using R = DodePack;
  return json::record<R>("DodePack", json::field("hashes", &R::hashes), json::field("size", &R::size));
}

// Relative path -> file, in the order the paths first came; assigning to a path already there
// replaces its file in place. A release lists a million of them, so each path is kept once, in
// blocks of text the map owns, and the entries in blocks that never move: a map read path by path
// never holds two copies of itself, as a vector growing by doubling would, and a path costs its
// bytes rather than a string's allocation. Iterating gives (path, file) pairs of a view and a
// reference into the map. Its reader checks the names (see the top).
class FileMap {
 public:
  struct Entry {
    std::string_view first;
    const DodeFile& second;
  };
  // The iterator and its member types keep the names the standard library's algorithms and
  // range-for look up.
  class const_iterator {  // NOLINT(readability-identifier-naming)
   public:
    using iterator_category = std::forward_iterator_tag;  // NOLINT(readability-identifier-naming)
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = Entry;  // NOLINT(readability-identifier-naming)
    struct pointer {          // NOLINT(readability-identifier-naming)
      Entry entry;
      const Entry* operator->() const noexcept { return &entry; }
    };

    const_iterator() = default;
    Entry operator*() const noexcept { return map_->entry_at(i_); }
    pointer operator->() const noexcept { return {**this}; }
    const_iterator& operator++() noexcept {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const const_iterator& other) const noexcept { return i_ == other.i_; }

   private:
    friend class FileMap;
    const_iterator(const FileMap* map, std::size_t i) noexcept : map_(map), i_(i) {}
    const FileMap* map_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = const_iterator;

  FileMap() = default;
  FileMap(FileMap&&) noexcept = default;
  FileMap& operator=(FileMap&&) noexcept = default;
  FileMap(const FileMap& other);
  FileMap& operator=(const FileMap& other);

  void insert_or_assign(std::string_view path, DodeFile file);
  DodeFile* find(std::string_view path) noexcept;
  const DodeFile* find(std::string_view path) const noexcept;
  bool contains(std::string_view path) const noexcept { return position_of(path) != 0; }
  // Removes a path; the others keep their order.
  bool erase(std::string_view path);
  void clear() noexcept;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, size_}; }

  bool operator==(const FileMap& other) const;

 private:
  struct Stored {
    const char* path;
    std::uint32_t length;
    DodeFile file;
  };
  // Entries per block (a power of two) and the usual size of a block of path text.
  static constexpr std::size_t kEntryBlock = 4096;
  static constexpr std::size_t kTextBlock = 256u << 10;
  // One more than the entry's index; 0 marks a free slot.
  using Position = std::uint32_t;

  Stored& stored(std::size_t i) noexcept { return entries_[i / kEntryBlock][i % kEntryBlock]; }
  const Stored& stored(std::size_t i) const noexcept { return entries_[i / kEntryBlock][i % kEntryBlock]; }
  Entry entry_at(std::size_t i) const noexcept {
    const Stored& e = stored(i);
    return {{e.path, e.length}, e.file};
  }
  const char* keep_text(std::string_view path);
  Position position_of(std::string_view path) const noexcept;
  std::size_t free_slot(std::string_view path) const noexcept;
  void rehash(std::size_t slot_count);

  std::vector<std::unique_ptr<Stored[]>> entries_;
  std::vector<std::unique_ptr<char[]>> text_;
  char* text_next_ = nullptr;  // the free end of the last text block
  std::size_t text_left_ = 0;
  std::vector<Position> slots_;  // a power of two in size, at most half full
  std::size_t size_ = 0;
};

using PackMap = json::OrderedMap<DodePack>;

}  // namespace kestro::gamefiles

namespace kestro::json {

template <>
struct Codec<gamefiles::ContentHash> {
  static std::string expected() { return "a string"; }
  static void read(Reader& r, gamefiles::ContentHash& out);
  static void write(Writer& w, const gamefiles::ContentHash& v) { w.string_value(v.view()); }
};

template <>
struct Codec<gamefiles::FileMap> {
  static std::string expected() { return "a map"; }
  static void read(Reader& r, gamefiles::FileMap& out);
  static void write(Writer& w, const gamefiles::FileMap& v);
};

template <>
struct Codec<OrderedMap<gamefiles::DodePack>> {
  static std::string expected() { return "a map"; }
  static void read(Reader& r, OrderedMap<gamefiles::DodePack>& out);
  static void write(Writer& w, const OrderedMap<gamefiles::DodePack>& v);
};

}  // namespace kestro::json

namespace kestro::gamefiles {

struct DodeFragment {
  PackMap packs;
  FileMap files;
  bool operator==(const DodeFragment&) const = default;
};
constexpr auto json_record(const DodeFragment*) {
  using R = DodeFragment;
  return json::record<R>("DodeFragment", json::field("packs", &R::packs).defaulted(),
                         json::field("files", &R::files).defaulted());
}

// Fragment name -> fragment.
using GameManifest = json::OrderedMap<DodeFragment>;

// The verifier's reading of one fragment of the hash file: `files` is required there.
struct HashFileFragment {
  FileMap files;
  PackMap packs;
  bool operator==(const HashFileFragment&) const = default;
};
constexpr auto json_record(const HashFileFragment*) {
  using R = HashFileFragment;
  return json::record<R>("HashFileFragment", json::field("files", &R::files),
                         json::field("packs", &R::packs).defaulted());
}

using HashFile = json::OrderedMap<HashFileFragment>;

// A release manifest or the content of a hash file. The root must be an object of fragments.
Expected<GameManifest, json::Error> parse_game_manifest(std::string_view bytes);

// The hash file as the verifier reads it (every fragment must list its files).
Expected<HashFile, json::Error> parse_hash_file(std::string_view bytes);

// One fragment of a manifest text written as the launcher writes it, read with the manifest
// reader's checks: an object whose "files" (an object, met once) goes to `read_files` with the
// reader at it, whose "packs" are read for their checks only and whose other members are passed
// over. False when the fragment has another shape (the general reader then decides) or
// `read_files` says so; `files_seen` tells whether it listed "files". A malformed text throws as
// the reader does.
bool read_plain_fragment(json::Reader& r, bool& files_seen, const std::function<bool(json::Reader&)>& read_files);

// The hash file's text: pretty, two-space indent, no final line break; each fragment with
// `files` then `packs`, each file with all three members. An empty manifest is "{}".
std::string serialize_hash_file(const GameManifest& manifest);

// The hash file of an install folder as text; none when there is none.
Expected<std::optional<std::string>, util::IoError> read_hash_file_text(const std::filesystem::path& install_dir);

// The hash file of an install folder mapped read-only, for one pass from its start to its end:
// what was read is given back as the reading moves on, so the text of a release of a million
// files is never held whole. The launcher replaces the file by renaming a new one over it, which
// leaves a mapped file as it was.
class MappedHashFile {
 public:
  // None when there is none; the same errors as read_hash_file_text.
  static Expected<std::optional<MappedHashFile>, util::IoError> open(const std::filesystem::path& install_dir);
  // The whole of the open regular file `fd` (a fetched manifest spooled to disk), which stays the
  // caller's to close.
  static Expected<MappedHashFile, util::IoError> map(int fd);

  MappedHashFile(MappedHashFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedHashFile& operator=(MappedHashFile&&) = delete;
  MappedHashFile(const MappedHashFile&) = delete;
  ~MappedHashFile();

  std::string_view text() const noexcept { return {data_, size_}; }
  // The text before `offset` will not be read again: its memory leaves the process.
  void release_before(std::size_t offset) noexcept;

 private:
  MappedHashFile(char* data, std::size_t size) noexcept : data_(data), size_(size) {}
  char* data_;
  std::size_t size_;
  std::size_t released_ = 0;
};

// parse_game_manifest of a mapped text, whose pages are given back as the reading passes them:
// a manifest of a million files is never held twice, as text and as records.
Expected<GameManifest, json::Error> parse_game_manifest(MappedHashFile& file);

// Replaces the hash file of an install folder in one atomic step.
Expected<void, util::IoError> write_hash_file(const std::filesystem::path& install_dir, const GameManifest& manifest);

}  // namespace kestro::gamefiles
