#include "core/catalog/repository_index.hpp"

#include <fmt/format.h>

#include "core/catalog/names.hpp"
#include "core/json/json.hpp"

namespace kestro::catalog {

namespace {

std::optional<json::Error> check_executable(std::string_view uid, const std::optional<std::string>& path,
                                            std::string_view where) {
  if (!path || is_contained_relative_path(*path)) return std::nullopt;
  return json::Error(fmt::format("invalid {} {:?} of game {:?}: not a path inside the install folder", where, *path, uid));
}

std::optional<json::Error> check_names(const VazizaRepository& index) {
  for (const auto& [uid, game] : index.games) {
    if (!is_plain_folder_name(uid)) return json::Error(fmt::format("invalid game uid {:?}: not a plain folder name", uid));
    for (const auto* platform : {&game.platforms.darwin, &game.platforms.linux, &game.platforms.windows}) {
      if (!*platform) continue;
      if (auto e = check_executable(uid, (*platform)->executable, "executable")) return e;
    }
    if (auto e = check_executable(uid, game.customExecutable, "customExecutable")) return e;
  }
  return std::nullopt;
}

}  // namespace

Expected<VazizaRepository, json::Error> parse_vaziza_repository(std::string_view bytes) {
  auto index = json::parse<VazizaRepository>(bytes);
  if (!index) return index;
  if (auto e = check_names(*index)) return unexpected(std::move(*e));
  return index;
}

}  // namespace kestro::catalog
