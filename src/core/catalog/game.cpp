/*
 * Turns game lists into compact JSON arrays, reusing text from the previous list. The writer
 * compares uids place by place: when they all agree it refreshes only changed entries, otherwise
 * it rebuilds its stored list first. Either way the stored texts then match the given games in
 * order, and joining them yields the array.
 */
#include "core/catalog/game.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/json/json.hpp"

namespace kestro::catalog {

std::string serialize_game_list(const std::vector<Game>& games) { return json::to_compact(games); }

void GameListWriter::rematch(const std::vector<Game>& games) {
  // Every game's source is chosen before any text is moved, as the table views the uids in place.
  constexpr std::size_t kFresh = static_cast<std::size_t>(-1);
  std::vector<std::size_t> source(games.size(), kFresh);
  {
    // The first place of each uid in the last list; a place gives its text to one game at most.
    std::unordered_map<std::string_view, std::size_t> first_at;
    first_at.reserve(written_.size());
    // try_emplace keeps the earliest place when a uid repeats.
    for (std::size_t i = 0; i < written_.size(); ++i) first_at.try_emplace(written_[i].game.uid, i);
    std::vector<bool> taken(written_.size(), false);
    for (std::size_t i = 0; i < games.size(); ++i) {
      std::size_t at = kFresh;
      if (i < written_.size() && written_[i].game.uid == games[i].uid) {
        at = i;
      } else if (const auto found = first_at.find(games[i].uid); found != first_at.end()) {
        at = found->second;
      }
      // Full equality is needed because the uid alone does not prove the text current. `taken`
      // stops a repeated uid from claming an entry whose text will already have been moved out.
      // Going from A, B, C to B, C unchanged gives sources 1 and 2, and A is dropped.
      if (at != kFresh && !taken[at] && written_[at].game == games[i]) {
        taken[at] = true;
        source[i] = at;
      }
    }
  }
  std::vector<Written> next;
  next.reserve(games.size());
  for (std::size_t i = 0; i < games.size(); ++i) {
    if (source[i] != kFresh) {
      next.push_back(std::move(written_[source[i]]));
    } else {
      next.push_back(Written{games[i], json::to_compact(games[i])});
    }
  }
  written_ = std::move(next);
}

std::string GameListWriter::write(const std::vector<Game>& games) {
  const bool same_places = games.size() == written_.size() &&
                           std::equal(games.begin(), games.end(), written_.begin(),
                                      [](const Game& g, const Written& w) { return g.uid == w.game.uid; });
  if (same_places) {
    for (std::size_t i = 0; i < games.size(); ++i) {
      if (written_[i].game == games[i]) continue;
      written_[i].game = games[i];
      written_[i].text = json::to_compact(games[i]);
    }
  } else {
    rematch(games);
  }
  // Two brackets plus a comma per game, one byte spare unless the list is empty: three 10-byte
  // texts reserve 35 and fill 34.
  std::size_t bytes = 2;
  for (const Written& w : written_) bytes += w.text.size() + 1;
  std::string out;
  out.reserve(bytes);
  out += '[';
  for (std::size_t i = 0; i < written_.size(); ++i) {
    if (i > 0) out += ',';
    out += written_[i].text;
  }
  out += ']';
  return out;
}

Game clone_game(const Game& game) { return game; }

std::vector<Game> clone_game_list(const std::vector<Game>& games) { return games; }

}  // namespace kestro::catalog
