/*
 * Brings a game's local assets in line with a wanted bundle hash: fetches a tar archive, unpacks
 * it below the game's folder and records the hash in data.json. ensure_game_assets takes the
 * game's lock and compares the recorded hash; when the copy is not current, renew_game_assets
 * settles offline mode, unusable hashes and the fallback to files already there.
 * download_and_unpack does the network and disk work and records the hash only after the unpack
 * succeeded. Each archive entry has its path and declared size checked before it is written.
 */
#include "core/catalog/assets_bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/catalog/offline.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/net/env_rules.hpp"
#include "core/net/hosts.hpp"
#include "core/net/http_client.hpp"
#include "core/net/url.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/util/env.hpp"
#include "core/util/time.hpp"

namespace kestro::catalog {

namespace {

constexpr std::string_view kAssetsBundleTarget = "kestro_launcher_lib::services::assets";
constexpr std::uint64_t kAssetsMetaMaxBytes = 64 * 1024;

// Lets a unique_ptr free the libarchive reader on each early return of extract_assets_archive.
struct ArchiveCloser {
  void operator()(struct archive* a) const noexcept { archive_read_free(a); }
};

// libarchive's own text wins over its number; the number is used alone only when it is positive
// and there is no text.
util::IoError archive_io_error(struct archive* a) {
  const char* text = archive_error_string(a);
  const int code = archive_errno(a);
  if (code > 0 && !text) return util::IoError::from_errno(code);
  return util::IoError::custom(text ? text : "archive read failed");
}

// Compares whole path parts, so "a/../b" is caught while "a..b" passes. The loop runs while start
// <= size, and min() turns "not found" into the end of the text, so a last part as in "a/.." is
// looked at too.
bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Drive ("C:...") or share ("//host") prefixes, read after "\" became "/".
bool has_prefix(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return true;
  return path.starts_with("//");
}

// Creates each missing folder of `rel` below `root`, refusing any part that exists as something
// other than a real folder: a link planted there would carry later writes out of the tree.
Expected<void, AssetsError> make_folders_below(const std::filesystem::path& root, const std::filesystem::path& rel) {
  // Walks down one part at a time, so each level is checked before anything is made inside it.
  // Parts that are already real folders are kept.
  std::filesystem::path at = root;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return unexpected(AssetsError(util::IoError::with_kind(ENOTDIR, fmt::format("Not a folder: {}", at.string()))));
      }
      continue;
    }
    if (errno != ENOENT) return unexpected(AssetsError(util::IoError::from_errno(errno)));
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
      return unexpected(AssetsError(util::IoError::from_errno(errno)));
  }
  return {};
}

// Must be called right after the entry's header was read, since the data blocks come from the
// archive's current position.
Expected<void, AssetsError> write_entry(struct archive* a, const std::filesystem::path& dest) {
  // O_NOFOLLOW: an existing link at the destination is refused rather than written through.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return unexpected(AssetsError(util::IoError::from_errno(errno)));
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  Expected<void, AssetsError> result;
  for (;;) {
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      result = unexpected(AssetsError(archive_io_error(a)));
      break;
    }
    // Each block goes to the offset libarchive reports, not to the end of the file, so the gaps
    // between a sparse entry's blocks read back as zeros.
    if (::pwrite(fd, block, size, offset) != static_cast<ssize_t>(size)) {
      result = unexpected(AssetsError(util::IoError::from_errno(errno ? errno : EIO)));
      break;
    }
  }
  // Closing can report a write error that came late, so it counts as a failure, but an earlier
  // error is kept over it.
  if (::close(fd) != 0 && result) result = unexpected(AssetsError(util::IoError::from_errno(errno)));
  return result;
}

// Trailing slashes are dropped because the URL format adds its own after the base.
std::string assets_base_url() {
  std::string base;
  if (auto v = util::unicode_env("KESTRO_LAUNCHER_ASSETS_BASE_URL")) {
    base = std::string(*v);
  } else {
    base = "https://" + std::string(net::content_host());
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// A path that cannot be examined counts as absent, so an error here leads to a new download or a
// missing cache, not to an exception.
bool exists_no_error(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) && !ec;
}

// Current means that data.json and release.json both exist and the recorded hash equals the wanted
// one. An unreadable, oversized or malformed data.json answers false, which leads to a renewal
// instead of an error.
bool copy_is_current(const GameAssetPaths& paths, std::string_view hash) {
  const auto meta_path = paths.data_dir / "data.json";
  if (!exists_no_error(meta_path) || !exists_no_error(paths.release_json)) return false;
  auto text = persist::read_file_if_exists(meta_path, kAssetsMetaMaxBytes);
  if (!text || !*text) return false;
  auto meta = json::parse<AssetsMeta>(**text);
  return meta && meta->hash == hash;
}

// uid and hash are references, so the caller must keep them alive until the task ends;
// renew_game_assets does so by awaiting it from its own frame.
Task<Expected<GameAssetPaths, AssetsError>> download_and_unpack(Runtime& rt, const std::string& uid,
                                                                const std::string& hash) {
  // The hash's first two characters form a folder level: "abcd" is fetched from
  // <base>/<uid>/hashes/ab/abcd.
  const std::string url =
      fmt::format("{}/{}/hashes/{}/{}", assets_base_url(), net::percent_encode_segment(uid),
                  net::percent_encode_segment(hash.substr(0, 2)), net::percent_encode_segment(hash));
  net::HttpClient client = net::build_http_client();
  KLOG_INFO(kAssetsBundleTarget, "Downloading assets for {}", uid);
  auto response = co_await net::send_with_retry(client, url);
  if (!response) co_return unexpected(AssetsError(response.error()));
  const ArchiveLimits limits = archive_limits_from_env();
  // Headers and padding come on top of the entries; a body far past the total limit cannot be
  // a bundle that unpacks, so it is not held.
  const std::uint64_t headroom = 64ull << 20;
  // Near the top of the 64-bit range the sum would wrap round to a tiny limit, so the headroom is
  // left out there. Otherwise a total limit of 100 MiB allows a body of 164 MiB.
  const std::uint64_t max_body = limits.max_total > std::numeric_limits<std::uint64_t>::max() - headroom
                                     ? limits.max_total
                                     : limits.max_total + headroom;
  auto body = co_await response->bytes(max_body);
  if (!body) co_return unexpected(AssetsError(net::HttpClientError::request(std::move(body.error()))));
  auto root = assets_data_dir();
  if (!root) co_return unexpected(root.error());
  const std::filesystem::path target = *root / "repositories" / uid;
  // The game's folder has to exist before the unpack, because make_folders_below creates only the
  // parts below its root.
  if (auto made = persist::create_folders(target, false); !made) co_return unexpected(AssetsError(made.error()));
  // The bytes move into the lambda, which keeps them alive while the extraction reads them through
  // a view.
  auto unpack = [target, bytes = std::move(*body), limits] { return extract_assets_archive(target, bytes, limits); };
  Expected<void, AssetsError> unpacked;
  // An exception from the pool task becomes an ordinary error, so renew_game_assets can still fall
  // back to the local files.
  try {
    unpacked = co_await rt.blocking(std::move(unpack));
  } catch (const std::exception& e) {
    unpacked = unexpected(AssetsError::task_join(e.what()));
  }
  if (!unpacked) co_return unexpected(std::move(unpacked.error()));
  auto paths = game_asset_paths(uid);
  if (!paths) co_return unexpected(std::move(paths.error()));
  // An archive whose entries are all skipped unpacks without making data/, yet the record below
  // needs that folder.
  if (auto made = persist::create_folders(paths->data_dir, false); !made)
    co_return unexpected(AssetsError(made.error()));
  const AssetsMeta meta{hash, static_cast<std::uint64_t>(util::unix_now_millis())};
  // Coming after the unpack, this record also replaces any data/data.json the archive carried.
  if (auto w = persist::write_store_file(paths->data_dir / "data.json", json::to_pretty(meta), kAssetsMetaMaxBytes);
      !w) {
    co_return unexpected(AssetsError(w.error()));
  }
  KLOG_INFO(kAssetsBundleTarget, "Assets downloaded and extracted for {}", uid);
  co_return std::move(*paths);
}

}  // namespace

ArchiveLimits archive_limits_from_env() {
  ArchiveLimits limits;
  limits.max_entry = net::env_u64_or("KESTRO_LAUNCHER_ASSETS_MAX_FILE_SIZE", limits.max_entry);
  limits.max_total = net::env_u64_or("KESTRO_LAUNCHER_ASSETS_MAX_TOTAL_SIZE", limits.max_total);
  return limits;
}

// Unpacks everything under target/data, whether or not the archive's own paths start with "data/".
// The first refused or failed entry ends the call. It blocks, so download_and_unpack runs it on
// the pool.
Expected<void, AssetsError> extract_assets_archive(const std::filesystem::path& target, std::string_view bytes,
                                                   const ArchiveLimits& limits) {
  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  if (!a) return unexpected(AssetsError(util::IoError::from_errno(ENOMEM)));
  // Only the tar format is enabled and no decompression filter, so a compressed bundle fails to
  // read.
  archive_read_support_format_tar(a.get());
  // libarchive reads from this memory without copying it, so bytes must stay valid until the loop
  // ends.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return unexpected(AssetsError(archive_io_error(a.get())));
  }
  std::uint64_t total = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return {};
    // A warning still yields a usable entry, so only worse results stop the unpack.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return unexpected(AssetsError(archive_io_error(a.get())));
    const char* raw = archive_entry_pathname(entry);
    if (!raw) return unexpected(AssetsError(util::IoError::custom("archive entry without a path")));
    const std::string original(raw);
    const auto type = archive_entry_filetype(entry);
    // Only regular files and folders are accepted. The link fields are tested as well, because a
    // hard link can be reported with a regular file's type.
    const bool plain = type == AE_IFREG || type == AE_IFDIR;
    if (!plain || archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
      return unexpected(AssetsError::invalid_archive_path(original));
    }
    // "\" is read as a separator before the checks, so "..\..\x" is the climb it looks like.
    std::string text = original;
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    if (text.starts_with('/') || has_prefix(text) || has_parent_component(text)) {
      return unexpected(AssetsError::invalid_archive_path(original));
    }
    // "./logo.png" becomes "logo.png" and then "data/logo.png", while "data/logo.png" stays as it
    // is. An entry for the archive's root, "./" or ".", leaves nothing to create and is skipped.
    if (text.starts_with("./")) text.erase(0, 2);
    if (text.empty() || text == ".") continue;
    std::string name = (text == "data" || text.starts_with("data/")) ? text : "data/" + text;
    if (type == AE_IFDIR) {
      // A bare "data" is accepted for a folder but refused for a file, which would take the place
      // of the assets folder.
      if (!(name == "data" || name == "data/" || name.starts_with("data/")))
        return unexpected(AssetsError::invalid_archive_path(name));
    } else if (!name.starts_with("data/")) {
      return unexpected(AssetsError::invalid_archive_path(name));
    }
    const la_int64_t signed_size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    const std::uint64_t size = signed_size < 0 ? 0 : static_cast<std::uint64_t>(signed_size);
    if (size > limits.max_entry) return unexpected(AssetsError::entry_too_large(size));
    // The sum stops at the largest value instead of wrapping, as a wrapped total would slip under
    // the limit. With limits of 10 per entry and 15 in total, two entries of 8 pass the first
    // check, but the second brings the total to 16 and is refused.
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + size;
    if (total > limits.max_total) return unexpected(AssetsError::archive_too_large(total));
    // Tidies "data/./img//a.png" into "data/img/a.png"; ".." was refused above, so this cannot
    // climb out of data.
    const std::filesystem::path rel = std::filesystem::path(name).lexically_normal();
    if (type == AE_IFDIR) {
      if (auto made = make_folders_below(target, rel); !made) return made;
      continue;
    }
    if (auto made = make_folders_below(target, rel.parent_path()); !made) return made;
    if (auto written = write_entry(a.get(), target / rel); !written) return written;
  }
}

std::optional<std::string> asset_file_url(const std::filesystem::path& path) {
  if (!exists_no_error(path)) return std::nullopt;
  return file_url(path);
}

// Reads files and takes no lock itself; ensure_game_assets calls it on the blocking pool with the
// game's lock held.
bool assets_up_to_date_now(std::string_view uid, const GameAssetPaths& paths, std::string_view hash) {
  if (!copy_is_current(paths, hash)) return false;
  log_assets_up_to_date(uid);
  return true;
}

void log_assets_up_to_date(std::string_view uid) { KLOG_DEBUG(kAssetsBundleTarget, "Assets up to date for {}", uid); }

// The guard lives in this coroutine's frame, so the lock covers the check and the whole renewal; a
// second caller for the same game waits and then compares against the finished result. was_current
// may be null and is only ever set to true, so the caller must start it at false.
Task<Expected<GameAssetPaths, AssetsError>> ensure_game_assets(Runtime& rt, std::string uid, std::string hash,
                                                               bool* was_current) {
  auto lock = acquire_asset_lock(uid);
  auto guard = co_await lock->lock();
  auto paths = game_asset_paths(uid);
  if (!paths) co_return unexpected(std::move(paths.error()));
  auto check = [&] { return assets_up_to_date_now(uid, *paths, hash); };
  if (co_await rt.blocking(std::move(check))) {
    if (was_current) *was_current = true;
    co_return std::move(*paths);
  }
  co_return co_await renew_game_assets(rt, std::move(uid), std::move(hash), std::move(*paths));
}

// Takes no lock of its own: the caller must hold the game's asset lock.
Task<Expected<GameAssetPaths, AssetsError>> renew_game_assets(Runtime& rt, std::string uid, std::string hash,
                                                              GameAssetPaths paths) {
  if (is_offline_mode()) {
    // Offline, an existing folder is enough: neither its recorded hash nor the wanted one is
    // looked at.
    if (exists_no_error(paths.data_dir)) {
      KLOG_INFO(kAssetsBundleTarget, "Offline mode enabled, using cached assets for {}", uid);
      co_return std::move(paths);
    }
    KLOG_ERROR(kAssetsBundleTarget, "Offline mode enabled but no cached assets for {}", uid);
    co_return unexpected(AssetsError::offline_no_cache());
  }
  // Only plain ASCII hashes have a two-byte prefix that names a folder.
  if (hash.size() < 2 || static_cast<unsigned char>(hash[0]) >= 0x80 || static_cast<unsigned char>(hash[1]) >= 0x80) {
    co_return unexpected(AssetsError::invalid_hash());
  }
  auto fetched = co_await download_and_unpack(rt, uid, hash);
  if (fetched) co_return std::move(*fetched);
  KLOG_WARN(kAssetsBundleTarget, "Failed to fetch assets for {}: {}. Falling back to local cache if available.", uid,
            fetched.error().display());
  // The files handed back here may belong to another hash than the one asked for; the fetch error
  // is returned only when there is no folder at all.
  if (exists_no_error(paths.data_dir)) co_return std::move(paths);
  co_return unexpected(std::move(fetched.error()));
}

}  // namespace kestro::catalog
