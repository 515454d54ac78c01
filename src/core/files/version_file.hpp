#pragma once

// ".version.json" of an install folder, and what it says about the installation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "core/json/error.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/expected.hpp"

namespace kestro::files {

struct VersionMetadata {
  std::string version;
  std::uint64_t installed_at = 0;  // milliseconds since the Unix epoch
  std::string platform;
  bool operator==(const VersionMetadata&) const = default;
};
constexpr auto json_record(const VersionMetadata*) {
  using R = VersionMetadata;
  return json::record<R>("VersionMetadata", json::field("version", &R::version),
                         json::field("installedAt", &R::installed_at), json::field("platform", &R::platform));
}

Expected<VersionMetadata, json::Error> parse_version_metadata(std::string_view bytes);

// The installed version of a folder: the non-empty `version` of its ".version.json"; else the
// empty text when it holds ".hashes.json" (installed, version unknown); else none (not
// installed). Never fails; the file work runs on the blocking pool.
Task<std::optional<std::string>> read_installed_version(Runtime& rt, std::filesystem::path install_dir);
// The same, on the calling thread.
std::optional<std::string> read_installed_version_now(const std::filesystem::path& install_dir);

}  // namespace kestro::files
