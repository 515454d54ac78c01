#pragma once

// What an install folder records about its installed release: ".version.json", the plain-text
// "VERSION" with the client version, and for some games the game's own version file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalog/game_folder.hpp"
#include "core/gamefiles/game_updater.hpp"
#include "core/json/codec.hpp"
#include "core/json/error.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/expected.hpp"

namespace kestro::gamefiles {

// The download worker's log target: the version files are written as the last step of a download.
inline constexpr std::string_view kDownloaderLogTarget = "kestro_launcher_lib::services::downloader";

inline constexpr std::string_view kVersionFileName = ".version.json";
// What ".version.json" may hold: a version text and a time take far less.
inline constexpr std::uint64_t kVersionFileMaxBytes = 1ull << 20;
inline constexpr std::string_view kClientVersionFileName = "VERSION";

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

// What a download writes into ".version.json": the three members above, then the uid of the game
// it installed, so that the folder says whose install it holds (readers of the three ignore it).
struct VersionRecord {
  std::string version;
  std::uint64_t installed_at = 0;
  std::string platform;
  std::string game_uid;
  bool operator==(const VersionRecord&) const = default;
};
constexpr auto json_record(const VersionRecord*) {
  using R = VersionRecord;
  return json::record<R>("VersionMetadata", json::field("version", &R::version),
                         json::field("installedAt", &R::installed_at), json::field("platform", &R::platform),
                         json::field(catalog::kInstalledGameKey, &R::game_uid));
}

// The installed version of a folder: the non-empty `version` of its ".version.json"; else the
// empty text when it holds ".hashes.json" (installed, version unknown); else none (not
// installed). Never fails and logs nothing; the file work runs on the blocking pool.
Task<std::optional<std::string>> read_installed_version(Runtime& rt, std::filesystem::path install_dir);
// The same, on the calling thread.
std::optional<std::string> read_installed_version_now(const std::filesystem::path& install_dir);

// What an install folder says of its installation: the installed version as
// read_installed_version_now answers it, and when it was installed (the "installedAt" of
// ".version.json", none without a readable one).
struct InstalledRelease {
  std::optional<std::string> version;
  std::optional<std::uint64_t> installed_at;
};
InstalledRelease read_installed_release_now(const std::filesystem::path& install_dir);

// The client version a release version stands for, and the value of the game's own version file
// when one is written. "5.0.3.12.34.567-main" gives "3.12.34.567" and "567"; a version without
// "-" or with fewer than four dotted parts before it is kept whole (trimmed), without a game file.
struct ClientVersion {
  std::string client;
  std::optional<std::string> game_file;
  bool operator==(const ClientVersion&) const = default;
};
ClientVersion derive_client_version(std::string_view release_version);

// The game's own version file inside an install folder.
std::filesystem::path game_version_file(const std::filesystem::path& install_dir);

// Writes ".version.json" (the version as given, the time now, the platform, the game), then "VERSION",
// then the game's own version file when the client version asks for one, each replaced in one
// atomic step; stops at the first failure, leaving the files written before it. Logs its outcome
// at INFO or WARN.
Expected<void, GameUpdaterError> write_version_files_now(const std::filesystem::path& install_dir,
                                                         std::string_view game_uid, std::string_view platform,
                                                         std::string_view version);
// The same on the blocking pool.
Task<Expected<void, GameUpdaterError>> write_version_files(Runtime& rt, std::filesystem::path install_dir,
                                                           std::string game_uid, std::string platform,
                                                           std::string version);

}  // namespace kestro::gamefiles
