#include "core/gamefiles/manifest.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/gamefiles/content_names.hpp"
#include "core/gamefiles/version_file.hpp"
#include "core/json/json.hpp"
#include "core/persist/atomic_file.hpp"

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
    std::string name(key);
    check_name(r, name, key);
    V value;
    Codec<V>::read(r, value);
    check_value(r, name, value);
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

void Codec<gamefiles::ContentHash>::read(Reader& r, gamefiles::ContentHash& out) {
  if (r.peek() != ValueKind::String) r.invalid_type(expected());
  std::string scratch;
  out.assign(r.read_string(scratch));
}

void Codec<OrderedMap<gamefiles::DodeFile>>::read(Reader& r, OrderedMap<gamefiles::DodeFile>& out) {
  read_checked_map(
      r, out,
      [](Reader& rd, std::string& path, std::string_view raw) {
        if (!gamefiles::normalize_manifest_path(path)) rd.fail(fmt::format("unsafe file path `{}`", raw));
        if (gamefiles::is_reserved_manifest_path(path)) {
          rd.fail(fmt::format("file path `{}` names a file the launcher keeps for itself", raw));
        }
      },
      [](Reader& rd, const std::string& path, gamefiles::DodeFile& file) {
        if (!file.hash.normalize()) {
          rd.fail(
              fmt::format("invalid hash `{}{}` of file `{}`", file.hash.view(), file.hash.cut() ? "..." : "", path));
        }
      });
}

void Codec<OrderedMap<gamefiles::DodeFile>>::write(Writer& w, const OrderedMap<gamefiles::DodeFile>& v) {
  write_manifest_map(w, v);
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

bool ContentHash::normalize() noexcept {
  return length_ == kLength && normalize_content_hash(std::span<char>(digits_));
}

bool is_reserved_manifest_path(std::string_view path) noexcept {
  // The first name that counts: "./.hashes.json" and ".hashes.json/" are the hash file too.
  while (path.starts_with("./") || path.starts_with('/')) path.remove_prefix(path.front() == '/' ? 1 : 2);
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
  if (!S_ISREG(st.st_mode)) {
    return fail(util::IoError::with_kind(EINVAL, fmt::format("{} is not a regular file", path.string())));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kManifestMaxBytes) {
    return fail(
        util::IoError::with_kind(EFBIG, fmt::format("{} is larger than {} bytes", path.string(), kManifestMaxBytes)));
  }
  if (size == 0) {
    ::close(fd);
    return std::optional<MappedHashFile>(MappedHashFile(nullptr, 0));
  }
  void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return fail(util::IoError::from_errno(errno));
  ::close(fd);
  (void)::madvise(data, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
  return std::optional<MappedHashFile>(MappedHashFile(static_cast<char*>(data), static_cast<std::size_t>(size)));
}

MappedHashFile::~MappedHashFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

void MappedHashFile::release_before(std::size_t offset) noexcept {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t end = std::min(offset, size_) / page * page;
  if (data_ == nullptr || end <= released_) return;
  (void)::madvise(data_ + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

Expected<void, util::IoError> write_hash_file(const std::filesystem::path& install_dir, const GameManifest& manifest) {
  return persist::write_store_file(install_dir / kHashFileName, serialize_hash_file(manifest), kManifestMaxBytes);
}

}  // namespace kestro::gamefiles
