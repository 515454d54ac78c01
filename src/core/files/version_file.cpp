/*
 * Decides from the marker files of an install folder whether a game is installed and at which
 * version, on the calling thread or on the blocking pool.
 */
#include "core/files/version_file.hpp"

#include "core/json/json.hpp"
#include "core/persist/atomic_file.hpp"

namespace kestro::files {

namespace {

// The version file holds a version text and a time.
constexpr std::uint64_t kVersionFileMaxBytes = 1ull << 20;

}  // namespace

Expected<VersionMetadata, json::Error> parse_version_metadata(std::string_view bytes) {
  return json::parse<VersionMetadata>(bytes);
}

std::optional<std::string> read_installed_version_now(const std::filesystem::path& install_dir) {
  // An unreadable, absent, malformed or version-less file falls through to the manifest check
  // instead of ending in an error.
  if (auto text = persist::read_file_if_exists(install_dir / ".version.json", kVersionFileMaxBytes); text && *text) {
    if (auto meta = parse_version_metadata(**text); meta && !meta->version.empty()) return std::move(meta->version);
  }
  // The error_code overload keeps a failed lookup from throwing; it then counts as no manifest.
  std::error_code ec;
  if (std::filesystem::exists(install_dir / ".hashes.json", ec)) return std::string();
  return std::nullopt;
}

Task<std::optional<std::string>> read_installed_version(Runtime& rt, std::filesystem::path install_dir) {
  auto read = [dir = std::move(install_dir)] { return read_installed_version_now(dir); };
  co_return co_await rt.blocking(std::move(read));
}

}  // namespace kestro::files
