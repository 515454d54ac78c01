#pragma once

// The release manifest of a game (served by the content host, kept in an install folder as the
// hash file ".hashes.json"): fragments by name, each with its packs and its files by relative
// path. Read in one pass from the bytes into these records; every hash and path is checked and
// normalised while it is read (content_names.hpp), so nothing built from a manifest can name a
// place outside the install folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/error.hpp"
#include "core/json/ordered_map.hpp"
#include "core/util/expected.hpp"
#include "core/util/io_error.hpp"

namespace kestro::files {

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

struct DodeFile {
  std::string hash;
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

// Relative path -> file, and pack hash -> pack. Their readers check the names (see the top).
using FileMap = json::OrderedMap<DodeFile>;
using PackMap = json::OrderedMap<DodePack>;

}  // namespace kestro::files

namespace kestro::json {

template <>
struct Codec<OrderedMap<files::DodeFile>> {
  static std::string expected() { return "a map"; }
  static void read(Reader& r, OrderedMap<files::DodeFile>& out);
  static void write(Writer& w, const OrderedMap<files::DodeFile>& v);
};

template <>
struct Codec<OrderedMap<files::DodePack>> {
  static std::string expected() { return "a map"; }
  static void read(Reader& r, OrderedMap<files::DodePack>& out);
  static void write(Writer& w, const OrderedMap<files::DodePack>& v);
};

}  // namespace kestro::json

namespace kestro::files {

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

// The hash file's text: pretty, two-space indent, no final line break; each fragment with
// `files` then `packs`, each file with all three members. An empty manifest is "{}".
std::string serialize_hash_file(const GameManifest& manifest);

// The hash file of an install folder as text; none when there is none.
Expected<std::optional<std::string>, util::IoError> read_hash_file_text(const std::filesystem::path& install_dir);

// Replaces the hash file of an install folder in one atomic step.
Expected<void, util::IoError> write_hash_file(const std::filesystem::path& install_dir, const GameManifest& manifest);

}  // namespace kestro::files
