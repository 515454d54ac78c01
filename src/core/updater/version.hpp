#pragma once

// Release versions of the update feed: semantic versions (MAJOR.MINOR.PATCH, an optional
// pre-release after "-" and build metadata after "+"), compared by semantic-version precedence.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/expected.hpp"

namespace kestro::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::string build;
};

// A leading "v" is accepted. The error text says what is wrong.
Expected<Version, std::string> parse_version(std::string_view text);

// Negative, zero or positive as `a` is older than, as old as or newer than `b`; build metadata
// does not count.
int compare_versions(const Version& a, const Version& b);

// The canonical text (without a leading "v").
std::string version_text(const Version& v);

}  // namespace kestro::updater
