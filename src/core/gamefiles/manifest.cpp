/*
 * Reads and writes release manifests and the hash file. The codecs check and normalise each name
 * and hash as the JSON reader reaches it, so a bad one ends the parse with an error that names it.
 * FileMap keeps paths and entries in blocks of its own and finds them through a separate table of
 * positions, which has to be kept in step with every change to the entries. A stored hash file can
 * be parsed from a mapping whose pages are dropped as the reading passes them, while writing
 * builds the whole text first and then replaces the file.
 */
#include "core/gamefiles/manifest.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "core/gamefiles/content_names.hpp"
#include "core/gamefiles/version_file.hpp"
#include "core/json/json.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/util/folder_fd.hpp"

namespace kestro::json {

namespace {

// Reads an object of named entries as the generic map reader does, with each name checked (and
// normalised) before its value is read and each value checked after.
template <class V, class CheckName, class CheckValue>
void read_checked_map(Reader& r, OrderedMap<V>& out, CheckName check_name, CheckValue check_value) {
  if (r.peek() != ValueKind::Object) r.invalid_type("a map");
  out.clear();
  Seq seq;
  std::string scratch;
  std::string_view key;
  r.begin_object(seq);
  while (r.next_key(seq, key, scratch)) {
    // Copied because the check normalises the name in place, while its error message still shows
    // the key as it was written.
    std::string name(key);
    check_name(r, name, key);
    V value;
    Codec<V>::read(r, value);
    check_value(r, name, value);
    // Names that differ in the text but normalise alike end as one entry, holding the value read
    // last.
    out.insert_or_assign(std::move(name), std::move(value));
  }
  out.shrink_to_fit();
}

template <class V>
void write_manifest_map(Writer& w, const OrderedMap<V>& v) {
  w.begin_object();
  for (const auto& [name, entry] : v) {
    w.key(name);
    Codec<V>::write(w, entry);
  }
  w.end_object();
}

}  // namespace

// Accepts any string, a hash or not. The check is left to the FileMap reader, which knows the path
// to name in the error.
void Codec<gamefiles::ContentHash>::read(Reader& r, gamefiles::ContentHash& out) {
  if (r.peek() != ValueKind::String) r.invalid_type(expected());
  std::string scratch;
  out.assign(r.read_string(scratch));
}

void Codec<gamefiles::FileMap>::read(Reader& r, gamefiles::FileMap& out) {
  if (r.peek() != ValueKind::Object) r.invalid_type("a map");
  out.clear();
  Seq seq;
  std::string scratch;
  std::string path;
  std::string_view key;
  r.begin_object(seq);
  while (r.next_key(seq, key, scratch)) {
    path.assign(key);
    if (!gamefiles::normalize_manifest_path(path)) r.fail(fmt::format("unsafe file path `{}`", key));
    // Asked after normalising, because the reserved names are compared byte for byte.
    if (gamefiles::is_reserved_manifest_path(path)) {
      r.fail(fmt::format("file path `{}` names a file the launcher keeps for itself", key));
    }
    gamefiles::DodeFile file;
    Codec<gamefiles::DodeFile>::read(r, file);
    if (!file.hash.normalize()) {
      // Only the first 40 characters of an overlong text were kept, so "..." marks that more
      // followed.
      r.fail(fmt::format("invalid hash `{}{}` of file `{}`", file.hash.view(), file.hash.cut() ? "..." : "", path));
    }
    out.insert_or_assign(path, file);
  }
}

void Codec<gamefiles::FileMap>::write(Writer& w, const gamefiles::FileMap& v) {
  w.begin_object();
  for (const auto& [path, file] : v) {
    w.key(path);
    Codec<gamefiles::DodeFile>::write(w, file);
  }
  w.end_object();
}

void Codec<OrderedMap<gamefiles::DodePack>>::read(Reader& r, OrderedMap<gamefiles::DodePack>& out) {
  read_checked_map(
      r, out,
      [](Reader& rd, std::string& pack_hash, std::string_view raw) {
        if (!gamefiles::normalize_content_hash(pack_hash)) rd.fail(fmt::format("invalid pack hash `{}`", raw));
      },
      [](Reader& rd, const std::string& pack_hash, gamefiles::DodePack& pack) {
        for (std::string& member : pack.hashes) {
          if (!gamefiles::normalize_content_hash(member))
            rd.fail(fmt::format("invalid hash `{}` in pack `{}`", member, pack_hash));
        }
      });
}

void Codec<OrderedMap<gamefiles::DodePack>>::write(Writer& w, const OrderedMap<gamefiles::DodePack>& v) {
  write_manifest_map(w, v);
}

}  // namespace kestro::json

namespace kestro::gamefiles {

// Inserts path by path, since the stored entries point into the text blocks of the map that owns
// them; copied pointers would dangle once `other` was gone.
FileMap::FileMap(const FileMap& other) {
  for (const auto& [path, file] : other) insert_or_assign(path, file);
}

FileMap& FileMap::operator=(const FileMap& other) {
  if (this != &other) {
    // The copy is finished before anything here changes, so a failed allocation leaves this map as
    // it was.
    FileMap copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Copies the path to the free end of the last text block, without a terminator. A path that does
// not fit starts a new block and the rest of the old one stays unused: with 100 bytes left, a path
// of 120 opens a block of 256 KiB. A longer path than that gets a block of exactly its own size.
// Older blocks never move, so pointers handed out earlier stay good.
const char* FileMap::keep_text(std::string_view path) {
  if (path.size() > text_left_) {
    const std::size_t size = std::max(kTextBlock, path.size());
    text_.push_back(std::make_unique_for_overwrite<char[]>(size));
    text_next_ = text_.back().get();
    text_left_ = size;
  }
  char* const out = text_next_;
  std::copy(path.begin(), path.end(), out);
  text_next_ += path.size();
  text_left_ -= path.size();
  return out;
}

void FileMap::insert_or_assign(std::string_view path, DodeFile file) {
  if (DodeFile* existing = find(path)) {
    *existing = file;
    return;
  }
  if (path.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("path too long");
  // Keeps the table at most half full, counting the entry about to come: with 16 slots the ninth
  // entry gives 18 > 16 and doubles them to 32. This must come before free_slot, whose answer
  // holds for the current table only.
  if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
  // The second test matters after an erase. Going from 4097 entries to 4096 leaves two blocks
  // standing, and 4096 / 4096 = 1 is not 2, so the spare block is used again.
  if (size_ % kEntryBlock == 0 && size_ / kEntryBlock == entries_.size()) {
    entries_.push_back(std::make_unique<Stored[]>(kEntryBlock));
  }
  Stored& e = stored(size_);
  e.path = keep_text(path);
  e.length = static_cast<std::uint32_t>(path.size());
  e.file = file;
  // The entry counts only from here, after its block and text are allocated; if either throws, the
  // map still holds just its earlier entries.
  slots_[free_slot(path)] = static_cast<Position>(++size_);
}

DodeFile* FileMap::find(std::string_view path) noexcept {
  const Position p = position_of(path);
  return p ? &stored(p - 1).file : nullptr;
}

const DodeFile* FileMap::find(std::string_view path) const noexcept {
  const Position p = position_of(path);
  return p ? &stored(p - 1).file : nullptr;
}

bool FileMap::erase(std::string_view path) {
  // A position is the index plus one, so it is also the index of the next entry: removing index 2
  // gives p = 3, and the loop starts by moving entry 3 onto 2.
  const Position p = position_of(path);
  if (!p) return false;
  // The text stays where it is; only the entries after it move up one.
  for (std::size_t i = p; i < size_; ++i) stored(i - 1) = stored(i);
  --size_;
  // Every later position has shifted, and merely freeing one slot would cut the probe runs that
  // pass through it, so the table is rebuilt. Each erase therefore costs time in proportion to the
  // whole map.
  rehash(slots_.size());
  return true;
}

void FileMap::clear() noexcept {
  entries_.clear();
  text_.clear();
  text_next_ = nullptr;
  text_left_ = 0;
  slots_.clear();
  size_ = 0;
}

// Order counts: the same paths and files inserted in another order compare unequal.
bool FileMap::operator==(const FileMap& other) const {
  if (size_ != other.size_) return false;
  for (std::size_t i = 0; i < size_; ++i) {
    const Entry a = entry_at(i);
    const Entry b = other.entry_at(i);
    if (a.first != b.first || !(a.second == b.second)) return false;
  }
  return true;
}

FileMap::Position FileMap::position_of(std::string_view path) const noexcept {
  // A map without a table has no slot to probe, and size() - 1 would wrap around.
  if (slots_.empty()) return 0;
  const std::size_t mask = slots_.size() - 1;
  // Linear probing from the hash's slot, wrapping at the end through the mask. It ends because at
  // least half the slots are 0, and the first 0 met proves the path absent.
  for (std::size_t s = std::hash<std::string_view>{}(path) & mask;; s = (s + 1) & mask) {
    const Position p = slots_[s];
    if (p == 0) return 0;
    const Stored& e = stored(p - 1);
    if (std::string_view(e.path, e.length) == path) return p;
  }
}

// Compares no paths, so the caller must know that this one is not in the table yet; the table must
// exist and have a free slot.
std::size_t FileMap::free_slot(std::string_view path) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = std::hash<std::string_view>{}(path) & mask;
  while (slots_[s] != 0) s = (s + 1) & mask;
  return s;
}

// Rebuilds only the positions; entries and text stay where they are. `slot_count` must be a power
// of two, for the masks, and greater than the number of entries, or free_slot would never end.
void FileMap::rehash(std::size_t slot_count) {
  slots_.assign(slot_count, 0);
  for (std::size_t i = 0; i < size_; ++i) {
    const Stored& e = stored(i);
    slots_[free_slot({e.path, e.length})] = static_cast<Position>(i + 1);
  }
}

bool ContentHash::normalize() noexcept {
  // A cut text has length 41 and so fails here, even if its first 40 characters would make a hash.
  return length_ == kLength && normalize_content_hash(std::span<char>(digits_));
}

bool is_reserved_manifest_path(std::string_view path) noexcept {
  // The first name that counts: "./.hashes.json" and ".hashes.json/" are the hash file too.
  while (path.starts_with("./") || path.starts_with('/')) path.remove_prefix(path.front() == '/' ? 1 : 2);
  // Only the top name is compared: ".kestro_tmp/a" is reserved, "data/.kestro_tmp" is not.
  const std::string_view first = path.substr(0, path.find('/'));
  for (const auto reserved : {kHashFileName, kVersionFileName, kClientVersionFileName, kInstallTempFolderName}) {
    if (first == reserved) return true;
  }
  return false;
}

Expected<GameManifest, json::Error> parse_game_manifest(std::string_view bytes) {
  return json::parse<GameManifest>(bytes);
}

Expected<HashFile, json::Error> parse_hash_file(std::string_view bytes) { return json::parse<HashFile>(bytes); }

// On false the reader stays where it stopped, perhaps in the middle of the fragment, so a general
// reading has to start again from the fragment's beginning.
bool read_plain_fragment(json::Reader& r, bool& files_seen, const std::function<bool(json::Reader&)>& read_files) {
  files_seen = false;
  if (r.peek() != json::ValueKind::Object) return false;
  bool packs_seen = false;
  std::string scratch;
  std::string_view member;
  json::Seq members;
  r.begin_object(members);
  while (r.next_key(members, member, scratch)) {
    if (member == "packs") {
      if (std::exchange(packs_seen, true)) return false;
      PackMap packs;
      json::Codec<PackMap>::read(r, packs);
    } else if (member != "files") {
      r.skip_value();
    } else if (std::exchange(files_seen, true) || r.peek() != json::ValueKind::Object || !read_files(r)) {
      return false;
    }
  }
  return true;
}

std::string serialize_hash_file(const GameManifest& manifest) {
  // Room for the usual entry up front, so the text is not copied over and over as it grows.
  constexpr std::size_t kBytesPerFile = 128;
  // Packs count like files, whatever number of hashes they list; the sum is only a starting size.
  // 1,000 entries reserve 64 + 128,000 bytes.
  std::size_t files = 0;
  for (const auto& [name, fragment] : manifest) files += fragment.files.size() + fragment.packs.size();
  json::Writer w(json::Style::Pretty);
  w.reserve(64 + files * kBytesPerFile);
  w.begin_object();
  for (const auto& [name, fragment] : manifest) {
    w.key(name);
    w.begin_object();
    w.key("files");
    json::Codec<FileMap>::write(w, fragment.files);
    w.key("packs");
    json::Codec<PackMap>::write(w, fragment.packs);
    w.end_object();
  }
  w.end_object();
  return w.take();
}

Expected<std::optional<std::string>, util::IoError> read_hash_file_text(const std::filesystem::path& install_dir) {
  return persist::read_file_if_exists(install_dir / kHashFileName, kManifestMaxBytes);
}

Expected<std::optional<MappedHashFile>, util::IoError> MappedHashFile::open(const std::filesystem::path& install_dir) {
  const std::filesystem::path path = install_dir / kHashFileName;
  // As read_file_if_exists: a FIFO must not block the open, a terminal never becomes ours.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Only a missing file answers none. Any other failure, such as a denied permission, stays an
    // error, so that an unreadable hash file is not taken for an absent one.
    if (errno == ENOENT) return std::optional<MappedHashFile>{};
    return unexpected(util::IoError::from_errno(errno));
  }
  struct stat st {};
  const int stat_error = ::fstat(fd, &st) == 0 ? 0 : errno;
  const auto fail = [fd](util::IoError error) {
    ::close(fd);
    return unexpected(std::move(error));
  };
  if (stat_error != 0) return fail(util::IoError::from_errno(stat_error));
  // map() tests type and size again; testing them here first lets the messages name the path.
  if (!S_ISREG(st.st_mode)) {
    return fail(
        util::IoError::with_kind(EINVAL, fmt::format("{} is not a regular file", util::shown_path(path).native())));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kManifestMaxBytes) {
    return fail(util::IoError::with_kind(
        EFBIG, fmt::format("{} is larger than {} bytes", util::shown_path(path).native(), kManifestMaxBytes)));
  }
  // A mapping outlives its descriptor, so the descriptor is closed whether or not the mapping was
  // made.
  auto mapped = map(fd);
  ::close(fd);
  if (!mapped) return unexpected(std::move(mapped.error()));
  return std::optional<MappedHashFile>(std::move(*mapped));
}

Expected<MappedHashFile, util::IoError> MappedHashFile::map(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(util::IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return unexpected(util::IoError::with_kind(EINVAL, "not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kManifestMaxBytes) {
    return unexpected(util::IoError::with_kind(EFBIG, fmt::format("larger than {} bytes", kManifestMaxBytes)));
  }
  // mmap refuses a length of zero; an empty file becomes a null mapping with empty text, which the
  // destructor and release_before pass over.
  if (size == 0) return MappedHashFile(nullptr, 0);
  void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return unexpected(util::IoError::from_errno(errno));
  (void)::madvise(data, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
  return MappedHashFile(static_cast<char*>(data), static_cast<std::size_t>(size));
}

MappedHashFile::~MappedHashFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

void MappedHashFile::release_before(std::size_t offset) noexcept {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounded down to a whole page, as the page holding `offset` is still being read: with pages of
  // 4096 bytes, offset 10000 releases up to 8192. An offset that completes no further page does
  // nothing.
  const std::size_t end = std::min(offset, size_) / page * page;
  if (data_ == nullptr || end <= released_) return;
  (void)::madvise(data_ + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

Expected<GameManifest, json::Error> parse_game_manifest(MappedHashFile& file) try {
  // How much text is read between two givings back.
  constexpr std::size_t kReadStep = 4u << 20;
  json::Reader r(file.text(), json::Mode::Text);
  // Pages are given back about every 4 MiB of text. The records do not depend on them, since
  // FileMap copies each path and ContentHash holds its digits itself.
  r.watch_progress([&file](std::size_t offset) { file.release_before(offset); }, kReadStep);
  GameManifest manifest;
  json::Codec<GameManifest>::read(r, manifest);
  r.finish();
  return manifest;
} catch (const json::Error& e) {
  // The codecs report bad text by throwing; only json::Error becomes a result here, and others,
  // such as a failed allocation, pass on to the caller.
  return unexpected(e);
}

Expected<void, util::IoError> write_hash_file(const std::filesystem::path& install_dir, const GameManifest& manifest) {
  // Passes the same size limit that reading the hash file applies.
  return persist::write_store_file(install_dir / kHashFileName, serialize_hash_file(manifest), kManifestMaxBytes);
}

}  // namespace kestro::gamefiles
