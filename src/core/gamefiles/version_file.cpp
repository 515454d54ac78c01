/*
 * Records which release an install folder holds and reads that record back. Writing starts from
 * the release version text: the JSON record keeps it as given, while the plain client version and
 * the game's own file get values derived from it. Reading parses the JSON record and, for the
 * version, falls back to whether the hash file is there. The `_now` functions do the file work on
 * the calling thread; the coroutines hand the same work to the blocking pool.
 */
#include "core/gamefiles/version_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/gamefiles/download_records.hpp"
#include "core/gamefiles/manifest.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/util/env.hpp"
#include "core/util/folder_fd.hpp"
#include "core/util/io_error.hpp"

namespace kestro::gamefiles {

namespace {

Expected<void, GameUpdaterError> write_version_steps(const std::filesystem::path& install_dir,
                                                     std::string_view game_uid, std::string_view platform,
                                                     std::string_view version) {
  // Filled by position: the platform and the uid are both strings, so swapping them would still
  // compile.
  const VersionRecord meta{std::string(version), now_unix_millis(), std::string(platform), std::string(game_uid)};
  if (auto r = persist::write_store_file(install_dir / kVersionFileName, json::to_pretty(meta), kVersionFileMaxBytes);
      !r)
    return unexpected(r.error());
  const ClientVersion client = derive_client_version(version);
  if (auto r = persist::write_file_atomic(install_dir / kClientVersionFileName, client.client); !r)
    return unexpected(r.error());
  if (client.game_file) {
    // Below the install folder: its folders are opened without following a link, so a link
    // standing in their place cannot carry the write out of the game.
    const std::filesystem::path file = game_version_file(install_dir);
    // This open follows links, so the install folder itself may be one; only the folders beneath
    // it are held to the stricter rule.
    util::UniqueFd install(::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!install) return unexpected(util::IoError::from_errno(errno));
    auto folder =
        util::open_folder_beneath(install.get(), file.parent_path().lexically_relative(install_dir).native(), true);
    if (!folder) return unexpected(util::IoError::from_errno(folder.error()));
    // Writing through the open descriptor keeps the target the folder just checked, even if its
    // path is replaced meanwhile, so `folder` must stay open until the write ends.
    if (auto r = persist::write_file_atomic(util::fd_path(folder->get()) / file.filename(), *client.game_file); !r)
      return unexpected(r.error());
  }
  return {};
}

}  // namespace

Expected<VersionMetadata, json::Error> parse_version_metadata(std::string_view bytes) {
  return json::parse<VersionMetadata>(bytes);
}

// A version file that is missing, unreadable, malformed or without a version is treated alike: the
// hash file then decides.
std::optional<std::string> read_installed_version_now(const std::filesystem::path& install_dir) {
  if (auto text = persist::read_file_if_exists(install_dir / kVersionFileName, kVersionFileMaxBytes); text && *text) {
    if (auto meta = parse_version_metadata(**text); meta && !meta->version.empty()) return std::move(meta->version);
  }
  std::error_code ec;
  // The link itself is looked at, so a dangling link still counts as present; an error from the
  // lookup counts as absent.
  if (std::filesystem::exists(std::filesystem::symlink_status(install_dir / kHashFileName, ec))) return std::string();
  return std::nullopt;
}

InstalledRelease read_installed_release_now(const std::filesystem::path& install_dir) {
  InstalledRelease out;
  out.version = read_installed_version_now(install_dir);
  if (auto text = persist::read_file_if_exists(install_dir / kVersionFileName, kVersionFileMaxBytes); text && *text) {
    // The time is taken even when the version in the same file is empty.
    if (auto meta = parse_version_metadata(**text)) out.installed_at = meta->installed_at;
  }
  return out;
}

Task<std::optional<std::string>> read_installed_version(Runtime& rt, std::filesystem::path install_dir) {
  auto read = [dir = std::move(install_dir)] { return read_installed_version_now(dir); };
  co_return co_await rt.blocking(std::move(read));
}

ClientVersion derive_client_version(std::string_view release_version) {
  const std::string_view v = util::trim_unicode(release_version);
  const std::size_t dash = v.find('-');
  if (dash == std::string_view::npos) return {std::string(v), std::nullopt};
  std::string head;
  const std::string_view before = v.substr(0, dash);
  constexpr std::string_view kDropped = "5.0.";
  for (std::size_t i = 0; i < before.size();) {
    if (before.substr(i, kDropped.size()) == kDropped) {
      i += kDropped.size();
    } else {
      head += before[i++];
    }
  }
  std::vector<std::string_view> pieces;
  const std::string_view rest(head);
  // Empty parts count, so "3..4.5" gives four pieces. The pieces are views into `head`, which must
  // stay unchanged while they are used.
  for (std::size_t start = 0;;) {
    const std::size_t dot = rest.find('.', start);
    pieces.push_back(rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Counted after the dropping: "5.0.3.1.2-x" leaves only "3", "1" and "2", so the whole text is
  // returned, suffix included.
  if (pieces.size() < 4) return {std::string(v), std::nullopt};
  ClientVersion out;
  out.client = fmt::format("{}.{}.{}.{}", pieces[0], pieces[1], pieces[2], pieces[3]);
  if (out.client.starts_with('3')) out.game_file = std::string(pieces[3]);
  return out;
}

std::filesystem::path game_version_file(const std::filesystem::path& install_dir) {
  return install_dir / "Vizoz_Data" / "StreamingAssets" / "version";
}

Expected<void, GameUpdaterError> write_version_files_now(const std::filesystem::path& install_dir,
                                                         std::string_view game_uid, std::string_view platform,
                                                         std::string_view version) {
  auto written = write_version_steps(install_dir, game_uid, platform, version);
  if (written) {
    KLOG_INFO(kDownloaderLogTarget, "Saved version files for {} (version: {})", game_uid, version);
  } else {
    KLOG_WARN(kDownloaderLogTarget, "Failed to save version files for {}: {}", game_uid, written.error().display());
  }
  return written;
}

Task<Expected<void, GameUpdaterError>> write_version_files(Runtime& rt, std::filesystem::path install_dir,
                                                           std::string game_uid, std::string platform,
                                                           std::string version) {
  // The closure owns the strings, because the call inside takes views that must stay valid while
  // the job runs.
  auto write = [dir = std::move(install_dir), uid = std::move(game_uid), platform = std::move(platform),
                version = std::move(version)] { return write_version_files_now(dir, uid, platform, version); };
  co_return co_await rt.blocking(std::move(write));
}

}  // namespace kestro::gamefiles
