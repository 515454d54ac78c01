#pragma once

// Regular expressions for tests (ECMAScript grammar). The standard library's regex templates cost
// seconds to instantiate in each unit that uses them, so the tests call these, compiled once with
// the fixtures.

#include <optional>
#include <string>
#include <vector>

namespace kestro::test {

// A version-4 UUID in its canonical lower-case form.
inline constexpr const char* kUuidV4Pattern = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// The groups of a match: [0] the whole match, then each group in order (empty when a group took
// no part in the match).
using MatchGroups = std::vector<std::string>;

// Whether the whole of `text` matches `pattern`.
bool matches_whole(const std::string& text, const std::string& pattern);
// The groups when the whole of `text` matches `pattern`.
std::optional<MatchGroups> match_whole(const std::string& text, const std::string& pattern);
// The groups of the first match of `pattern` within `text`.
std::optional<MatchGroups> search(const std::string& text, const std::string& pattern);

}  // namespace kestro::test
