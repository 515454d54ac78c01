#pragma once

// The release manifest of a game (served by the content host, kept in an install folder as
// ".hashes.json"): fragments by name, each with its packs and its files by relative path.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/error.hpp"
#include "core/json/ordered_map.hpp"
#include "core/util/expected.hpp"

namespace kestro::files {

// The most a release manifest may be, fetched or stored: a game of a few hundred thousand files
// stays well within it.
inline constexpr std::uint64_t kManifestMaxBytes = 256u << 20;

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

struct DodeFragment {
  json::OrderedMap<DodePack> packs;
  json::OrderedMap<DodeFile> files;
  bool operator==(const DodeFragment&) const = default;
};
constexpr auto json_record(const DodeFragment*) {
  using R = DodeFragment;
  return json::record<R>("DodeFragment", json::field("packs", &R::packs).defaulted(),
                         json::field("files", &R::files).defaulted());
}

// Fragment name -> fragment.
using GameManifest = json::OrderedMap<DodeFragment>;

Expected<GameManifest, json::Error> parse_game_manifest(std::string_view bytes);

}  // namespace kestro::files
