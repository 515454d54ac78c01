#pragma once

// One news item of a game and the state of a game's servers.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/codec.hpp"

namespace kestro::catalog {

struct GameNews {
  std::string id;
  std::string title;
  std::string summary;
  std::optional<std::string> image_url;
  std::string url;
  std::optional<std::string> date;
  bool operator==(const GameNews&) const = default;
};
constexpr auto json_record(const GameNews*) {
  using R = GameNews;
  return json::record<R>("GameNews", json::field("id", &R::id), json::field("title", &R::title),
                         json::field("summary", &R::summary), json::field("imageUrl", &R::image_url).defaulted(),
                         json::field("url", &R::url), json::field("date", &R::date).defaulted());
}

// The default value is the status answered after a failed or skipped fetch.
struct GameServerStatus {
  bool online = false;
  std::uint32_t players = 0;
  bool maintenance = false;
  std::optional<std::string> server_type;
  bool operator==(const GameServerStatus&) const = default;
};
constexpr auto json_record(const GameServerStatus*) {
  using R = GameServerStatus;
  return json::record<R>("GameServerStatus", json::field("online", &R::online), json::field("players", &R::players),
                         json::field("maintenance", &R::maintenance),
                         json::field("serverType", &R::server_type).defaulted());
}

}  // namespace kestro::catalog
