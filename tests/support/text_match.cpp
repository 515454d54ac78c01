/*
 * Each call compiles its pattern anew, and a malformed one throws std::regex_error. The matched
 * groups are copied into strings, because an smatch holds only iterators into the searched text.
 */
#include "support/text_match.hpp"

#include <regex>

namespace kestro::test {

namespace {
MatchGroups groups_of(const std::smatch& m) {
  MatchGroups groups;
  groups.reserve(m.size());
  for (const auto& group : m) groups.push_back(group.str());
  return groups;
}
}  // namespace

bool matches_whole(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

std::optional<MatchGroups> match_whole(const std::string& text, const std::string& pattern) {
  std::smatch m;
  // The temporary regex may go after this statement: groups_of reads only `m` and `text`.
  if (!std::regex_match(text, m, std::regex(pattern))) return std::nullopt;
  return groups_of(m);
}

std::optional<MatchGroups> search(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return std::nullopt;
  return groups_of(m);
}

}  // namespace kestro::test
