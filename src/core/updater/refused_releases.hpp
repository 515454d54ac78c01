#pragma once

// Releases the launcher refused because they could not be verified, kept in
// "refused_updates.json" in the configuration folder, so that a release that failed its checks is
// not offered again at every start. A release is known by its version and the digest of its
// signature file: the same version signed again is a new release.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/updater/platform_updater.hpp"

namespace kestro::updater {

struct RefusedRelease {
  std::string version;
  std::string signature_sha256;
  std::string reason;
  std::uint64_t refused_at = 0;  // Unix seconds
};
constexpr auto json_record(const RefusedRelease*) {
  using R = RefusedRelease;
  return json::record<R>("RefusedRelease", json::field("version", &R::version),
                         json::field("signatureSha256", &R::signature_sha256), json::field("reason", &R::reason),
                         json::field("refusedAt", &R::refused_at));
}

struct RefusedReleases {
  std::vector<RefusedRelease> releases;
};
constexpr auto json_record(const RefusedReleases*) {
  using R = RefusedReleases;
  return json::record<R>("RefusedReleases", json::field("releases", &R::releases));
}

// The most refusals kept; the oldest go first.
inline constexpr std::size_t kMostRefusedReleases = 20;

// Whether `release` was refused before. A store that cannot be read counts as empty (it is
// logged and kept aside). Blocking.
bool was_refused(const Release& release);

// Notes `release` as refused for `reason`; a failure to save is logged. Blocking.
void remember_refused(const Release& release, std::string_view reason);

}  // namespace kestro::updater
