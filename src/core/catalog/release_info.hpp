/*
 * Ties plain value records to the JSON keys they are read from and written to. Each struct is
 * followed by a constexpr json_record overload whose unnamed pointer parameter is never read: its
 * type alone picks the record. ReleaseInfo nests the two records above it, so their overloads
 * describe the inner objects. Equality is defaulted throughout, so a member added later is
 * compared without further work, which RepoState::set_game_assets relies on to tell whether a
 * game's release information changed.
 */
#pragma once

// The records of a game's assets folder: the release information ("release.json") and the
// marker of the unpacked bundle ("data.json").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"

namespace kestro::catalog {

struct ReleaseStyle {
  std::string primary_color;
  std::string lighten_primary_color;
  bool operator==(const ReleaseStyle&) const = default;
};
constexpr auto json_record(const ReleaseStyle*) {
  using R = ReleaseStyle;
  // The strings are the keys in the file and the pointers the members they fill: renaming a member
  // leaves the format alone, changing a string does not.
  return json::record<R>("ReleaseStyle", json::field("primaryColor", &R::primary_color).defaulted(),
                         json::field("lightenPrimaryColor", &R::lighten_primary_color).defaulted());
}

struct GraphicsOptions {
  std::vector<std::string> presets;
  std::vector<std::string> resolutions;
  bool allow_fullscreen = false;
  bool allow_vsync = false;
  bool operator==(const GraphicsOptions&) const = default;
};
constexpr auto json_record(const GraphicsOptions*) {
  using R = GraphicsOptions;
  return json::record<R>("GraphicsOptions", json::field("presets", &R::presets).defaulted(),
                         json::field("resolutions", &R::resolutions).defaulted(),
                         json::field("allowFullscreen", &R::allow_fullscreen).defaulted(),
                         json::field("allowVsync", &R::allow_vsync).defaulted());
}

// Every key may be missing; the four links are always written, as null when absent.
struct ReleaseInfo {
  std::uint32_t schema_version = 1;
  std::string display_name;
  std::string news;
  ReleaseStyle style;
  std::string type;
  std::string version;
  // An absent link and an empty one are unequal under the defaulted comparison, so going from none
  // to "" counts as a change.
  std::optional<std::string> discord;
  std::optional<std::string> website;
  std::optional<std::string> discord_client_id;
  std::optional<std::string> discord_asset;
  std::optional<GraphicsOptions> graphics_options;
  bool operator==(const ReleaseInfo&) const = default;
};
constexpr auto json_record(const ReleaseInfo*) {
  using R = ReleaseInfo;
  // graphicsOptions is optional as well, but unlike the four links it does not ask for a null when
  // absent.
  return json::record<R>("ReleaseInfo", json::field("schemaVersion", &R::schema_version).defaulted(),
                         json::field("displayName", &R::display_name).defaulted(),
                         json::field("news", &R::news).defaulted(), json::field("style", &R::style).defaulted(),
                         json::field("type", &R::type).defaulted(), json::field("version", &R::version).defaulted(),
                         json::field("discord", &R::discord).defaulted().write_null(),
                         json::field("website", &R::website).defaulted().write_null(),
                         json::field("discordClientId", &R::discord_client_id).defaulted().write_null(),
                         json::field("discordAsset", &R::discord_asset).defaulted().write_null(),
                         json::field("graphicsOptions", &R::graphics_options).defaulted());
}

struct AssetsMeta {
  std::string hash;
  std::uint64_t last_update = 0;
  bool operator==(const AssetsMeta&) const = default;
};
constexpr auto json_record(const AssetsMeta*) {
  using R = AssetsMeta;
  // Neither field is marked defaulted, unlike those of the records above: the marker is expected
  // to carry both keys.
  return json::record<R>("AssetsMeta", json::field("hash", &R::hash), json::field("lastUpdate", &R::last_update));
}

}  // namespace kestro::catalog
