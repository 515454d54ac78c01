#pragma once

// What a move of a game's folder left at a folder, as its answer tells the page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"

namespace kestro::catalog {

// What a move that left something at the old folder answers (one that left nothing answers null):
// the entries it kept there because they changed after the copy was made, written by the game or
// the player meanwhile (a kept folder counts once), the first few of them by relative path,
// folders with a "/", and the folder they are in, as the move was asked for. A move cut off and
// finished by the settling (at the next start) says it in the answer of the game's next move: the
// page's retry. The page tells the player in its own words; the log says the same.
struct MoveResult {
  std::uint64_t items_kept = 0;
  std::vector<std::string> kept_examples;
  std::string kept_in;
  bool operator==(const MoveResult&) const = default;
};
constexpr auto json_record(const MoveResult*) {
  using R = MoveResult;
  return json::record<R>("MoveResult", json::field("itemsKept", &R::items_kept),
                         json::field("keptExamples", &R::kept_examples), json::field("keptIn", &R::kept_in));
}
// A move's answer: null, or what it left at the old folder.
using MoveAnswer = std::optional<MoveResult>;

}  // namespace kestro::catalog
