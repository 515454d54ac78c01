#pragma once

// The records of the content repository's index ("vaziza.json") and its strict reader.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/errors.hpp"
#include "core/json/codec.hpp"
#include "core/json/error.hpp"
#include "core/json/ordered_map.hpp"
#include "core/util/expected.hpp"

namespace kestro::catalog {

struct ServerEntry {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ServerEntry&) const = default;
};
constexpr auto json_record(const ServerEntry*) {
  using R = ServerEntry;
  return json::record<R>("ServerEntry", json::field("host", &R::host), json::field("port", &R::port));
}

// Game servers by name, in the order the document lists them.
using ServerMap = json::OrderedMap<ServerEntry>;

struct VazizaPlatform {
  std::string main;
  std::optional<std::vector<std::string>> fragments;
  std::optional<std::string> executable;
  bool operator==(const VazizaPlatform&) const = default;
};
constexpr auto json_record(const VazizaPlatform*) {
  using R = VazizaPlatform;
  return json::record<R>("VazizaPlatform", json::field("main", &R::main), json::field("fragments", &R::fragments),
                         json::field("executable", &R::executable));
}

struct VazizaPlatforms {
  std::optional<VazizaPlatform> darwin;
  std::optional<VazizaPlatform> linux;
  std::optional<VazizaPlatform> windows;
  bool operator==(const VazizaPlatforms&) const = default;
};
constexpr auto json_record(const VazizaPlatforms*) {
  using R = VazizaPlatforms;
  return json::record<R>("VazizaPlatforms", json::field("darwin", &R::darwin), json::field("linux", &R::linux),
                         json::field("windows", &R::windows));
}

struct VazizaAssetsMeta {
  std::string main;
  bool operator==(const VazizaAssetsMeta&) const = default;
};
constexpr auto json_record(const VazizaAssetsMeta*) {
  using R = VazizaAssetsMeta;
  return json::record<R>("VazizaAssetsMeta", json::field("main", &R::main));
}

struct VazizaAssets {
  std::optional<VazizaAssetsMeta> meta;
  bool operator==(const VazizaAssets&) const = default;
};
constexpr auto json_record(const VazizaAssets*) {
  using R = VazizaAssets;
  return json::record<R>("VazizaAssets", json::field("meta", &R::meta));
}

struct VazizaGame {
  std::string name;
  std::int32_t order = 0;
  bool pre_release = false;
  std::uint32_t game_id = 0;
  VazizaPlatforms platforms;
  std::optional<VazizaAssets> assets;
  std::optional<std::string> auth_url;
  std::optional<std::string> config_url;
  std::optional<std::string> custom_executable;
  std::optional<ServerMap> servers;
  bool operator==(const VazizaGame&) const = default;
};
constexpr auto json_record(const VazizaGame*) {
  using R = VazizaGame;
  return json::record<R>("VazizaGame", json::field("name", &R::name), json::field("order", &R::order).defaulted(),
                         json::field("preRelease", &R::pre_release).defaulted(),
                         json::field("gameId", &R::game_id).defaulted(), json::field("platforms", &R::platforms),
                         json::field("assets", &R::assets), json::field("authUrl", &R::auth_url),
                         json::field("configUrl", &R::config_url),
                         json::field("customExecutable", &R::custom_executable), json::field("servers", &R::servers));
}

struct VazizaRepository {
  std::uint32_t version = 0;
  std::string name;
  // Keyed by game uid, in the document's order (a repeated uid keeps the later entry).
  json::OrderedMap<VazizaGame> games;
  bool operator==(const VazizaRepository&) const = default;
};
constexpr auto json_record(const VazizaRepository*) {
  using R = VazizaRepository;
  return json::record<R>("VazizaRepository", json::field("version", &R::version), json::field("name", &R::name),
                         json::field("games", &R::games));
}

// The release entry of the platform this build runs (platform_key()).
const std::optional<VazizaPlatform>& current_platform(const VazizaPlatforms& platforms) noexcept;

// An index of many thousand games stays far below this; a larger body is no index.
inline constexpr std::uint64_t kIndexMaxBytes = 64ull << 20;

// <data dir>/vaziza-cache.json: the last index body that parsed, byte for byte.
Expected<std::filesystem::path, RepositoryError> vaziza_cache_path();

// Reads a whole index document: the index, or one error for a malformed document. An empty
// `executable` or `customExecutable` reads as none. A game whose uid or program file (the entry
// of this build's platform, or customExecutable) could lead out of its folder once it becomes a
// path is left out with a warning naming it; the other games stand.
Expected<VazizaRepository, json::Error> parse_vaziza_repository(std::string_view bytes);

}  // namespace kestro::catalog
