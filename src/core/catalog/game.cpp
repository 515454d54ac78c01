#include "core/catalog/game.hpp"

#include <deque>

#include "core/json/json.hpp"

namespace kestro::catalog {

std::string serialize_game_list(const std::vector<Game>& games) { return json::to_compact(games); }

std::string GameListWriter::write(const std::vector<Game>& games) {
  std::unordered_map<std::string, Written> next;
  next.reserve(games.size());
  std::vector<const std::string*> texts;
  texts.reserve(games.size());
  std::size_t bytes = 2;
  std::deque<std::string> repeated;  // a uid met again in the same list with other fields
  for (const Game& game : games) {
    auto kept = next.find(game.uid);
    if (kept == next.end()) {
      auto last = written_.find(game.uid);
      if (last != written_.end() && last->second.game == game) {
        kept = next.emplace(game.uid, std::move(last->second)).first;
        written_.erase(last);
      } else {
        kept = next.emplace(game.uid, Written{game, json::to_compact(game)}).first;
      }
      texts.push_back(&kept->second.text);
    } else if (kept->second.game == game) {
      texts.push_back(&kept->second.text);
    } else {
      texts.push_back(&repeated.emplace_back(json::to_compact(game)));
    }
    bytes += texts.back()->size() + 1;
  }
  std::string out;
  out.reserve(bytes);
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += *texts[i];
  }
  out += ']';
  written_ = std::move(next);
  return out;
}

Game clone_game(const Game& game) { return game; }

std::vector<Game> clone_game_list(const std::vector<Game>& games) { return games; }

}  // namespace kestro::catalog
