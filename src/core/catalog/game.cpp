#include "core/catalog/game.hpp"

#include "core/json/json.hpp"

namespace kestro::catalog {

std::string serialize_game_list(const std::vector<Game>& games) { return json::to_compact(games); }

Game clone_game(const Game& game) { return game; }

std::vector<Game> clone_game_list(const std::vector<Game>& games) { return games; }

}  // namespace kestro::catalog
