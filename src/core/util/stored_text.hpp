#pragma once

// Limits on the texts that commands keep in the stores. Every store has a read limit that guards
// it against files this launcher did not write; these limits keep what the launcher writes far
// inside it (even with every character escaped), so that what a command accepted always loads
// back. A command refuses a text past its limit with a clear error instead of storing it.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/util/expected.hpp"

namespace kestro::util {

// Ids and uids of games, accounts and groups (a UUID takes 36 bytes).
inline constexpr std::size_t kStoredIdMaxBytes = 256;
// Names shown on one line: group names, nicknames, tags, character names.
inline constexpr std::size_t kStoredNameMaxBytes = 256;
inline constexpr std::size_t kStoredUrlMaxBytes = 4096;

// Refuses a text longer than `max_bytes` ("Invalid {what}: longer than {max} bytes") or holding
// a control character such as NUL, a line break or a tab ("Invalid {what}: holds a control
// character"): stored ids and names are single lines.
Expected<void, std::string> check_stored_text(std::string_view what, std::string_view text, std::size_t max_bytes);

// The text cut to at most `max_bytes`, at a character boundary: for texts that are recorded
// rather than refused.
std::string clip_stored_text(std::string text, std::size_t max_bytes);

}  // namespace kestro::util
