/*
 * Decodes manifest bytes through the JSON record descriptions of the header's types.
 */
#include "core/files/manifest.hpp"

#include "core/json/json.hpp"

namespace kestro::files {

Expected<GameManifest, json::Error> parse_game_manifest(std::string_view bytes) { return json::parse<GameManifest>(bytes); }

}  // namespace kestro::files
