#pragma once

// The transfer of a download plan: every item (a file's content, or a pack of files) fetched from
// the content repository by its SHA-1, streamed to a temporary file and hashed while it arrives,
// retried with growing waits, then placed under the install folder. At most the download's
// concurrency of items are under way at once; pause, cancel and the speed limit are obeyed at
// every piece of every body.
//
//   auto ctx = std::make_shared<FragmentContext>(...);
//   auto done = co_await poll_fragment_downloads(rt, ctx, plan.items);
//
// The lower step, fetch_object_to_file, fetches one object in one attempt; repairs use it too.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/download_progress.hpp"
#include "core/gamefiles/download_plan.hpp"
#include "core/gamefiles/download_records.hpp"
#include "core/gamefiles/game_updater.hpp"
#include "core/gamefiles/progress.hpp"
#include "core/gamefiles/unnamed_file.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/task.hpp"
#include "core/util/expected.hpp"

namespace kestro::catalog {
class GameFolder;
}  // namespace kestro::catalog

namespace kestro::gamefiles {

// "{root}/{uid}/hashes/{first two characters}/{hash}" (the whole hash when it is shorter), the
// uid encoded as one path segment.
std::string object_url(std::string_view content_root, std::string_view game_uid, std::string_view hash);

// A file whose content matched its hash, before it is put in place: at its temporary path, or,
// made without a name, only open (`unnamed_fd`). Whoever puts an unnamed file in place takes the
// handle (setting it to -1) and closes it; one left is given the temporary path and closed.
struct VerifiedFile {
  const std::filesystem::path& temp_path;
  int unnamed_fd = -1;
};

// What one transfer obeys and reports besides its bytes.
struct ObjectTransferHooks {
  // Asked before every piece and every 100 ms while paused.
  std::function<bool()> cancelled;
  // While it answers true the transfer holds: it takes no piece and sends no request, and the
  // bytes it took stay.
  std::function<bool()> paused;
  // Shared by every transfer of one download.
  std::shared_ptr<BandwidthLimiter> limiter;
  // For every piece as it is taken for the file, with its length; an error ends the attempt.
  std::function<Expected<void, DownloadError>(std::uint64_t bytes)> on_bytes;
  // Run on the blocking pool once the file is complete and its digest matched, in the job that
  // checked it and before the transfer answers: what follows a verified file (putting it in place)
  // then costs no hand-over of its own.
  std::function<void(VerifiedFile&)> on_verified;
  // Where the attempt makes its file without a name (unnamed_file.hpp), when set; the file is made
  // at its temporary path when the folder cannot make one.
  std::shared_ptr<const UnnamedFileFolder> unnamed;
  // A body of at most this many bytes is finished (written, closed, checked, on_verified run) on
  // the calling worker rather than on the blocking pool: a handful of calls on a small file cost
  // less than the hand-over there and back.
  std::uint64_t finish_here_up_to = 0;
  // The object's listed size: a body longer than it ends the attempt before its excess is
  // written or counted.
  std::optional<std::uint64_t> max_bytes;
  // Whether the file is written past the system's cache where its filesystem allows (a large
  // file that is not read back soon).
  bool uncached = false;
  // Told of each request's steering as the request is sent, so that a pause or a cancel reaches it
  // while it waits for its answer as well as while its body is read (DownloadHandle::attach); the
  // function it answers is called when that request is over.
  std::function<std::function<void()>(std::shared_ptr<const net::TransferSteering>)> attach;
};

// One attempt at one object, the body streamed into `file` (its folders made, an old file
// replaced) and hashed as it arrives, never held whole: it is written in batches of at most a few
// hundred KiB, the file made with the first. The attempt starts with one GET (never retried by the
// client) and may send more, each for the rest from the place reached (a Range): after a pause
// ended the request under way (DownloadHandle::set_paused; before its answer came or in its body),
// once the pause is over, and after a partial answer that ended before the object's end (a server
// that caps its ranges). A partial answer must begin at that place and name the object's listed
// size as its whole, or the attempt fails; a server that sends the whole object instead has what
// was taken already skipped, and a 416 that names the place as the whole finishes the body. None
// of these requests is a failure of the attempt. Succeeds when the digest is `expected_hash`. The
// file is deleted on every failure except a body that broke off (Http), which the caller's retry
// deletes.
Task<Expected<void, DownloadError>> fetch_object_to_file(Runtime& rt, net::HttpClient http, std::string url,
                                                         std::filesystem::path file, std::string expected_hash,
                                                         ObjectTransferHooks hooks);

// Takes `bytes` from the bucket, sleeping (outside its lock) for what is missing.
Task<void> take_bandwidth(Runtime& rt, BandwidthLimiter& limiter, std::uint64_t bytes);

// Waits in steps of 100 ms; Cancelled as soon as `cancelled` answers true.
Task<Expected<void, DownloadError>> wait_unless_cancelled(Runtime& rt, std::chrono::milliseconds wait,
                                                          const std::function<bool()>& cancelled);

// The wait after failed attempt `attempt` (1-based): base × 2^(attempt−1), at most 30 s.
std::chrono::milliseconds fragment_retry_wait(std::uint32_t attempt,
                                              std::chrono::milliseconds base = std::chrono::seconds(1));

// The install folder as placing reaches it: only ever the folder the download claimed and opened at
// the folder gate, never a folder named by a path. `dir` is opened for every placement (the path
// that reaches the open folder itself, which its name may no longer lead to; valid while the
// GameFolder lives), `shown` is the name it goes by in messages and the log. A default one is no
// folder: nothing can be placed in it.
class InstallFolder {
 public:
  InstallFolder() = default;
  InstallFolder(const catalog::GameFolder& opened, std::filesystem::path shown);
  const std::filesystem::path& dir() const noexcept { return dir_; }
  const std::filesystem::path& shown() const noexcept { return shown_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path shown_;
};

// Everything the items of one download share; none of it is owned by an item.
struct FragmentContext {
  std::shared_ptr<const GameUpdater> updater;  // the content root and the HTTP client
  std::shared_ptr<DownloadHandle> download;    // flags, counters, limiter, concurrency
  InstallFolder install_dir;
  std::filesystem::path temp_dir;  // ".kestro_tmp" in the install folder
  // Where file items are written without a name until verified; none: at their path in temp_dir.
  std::shared_ptr<const UnnamedFileFolder> unnamed_files;
  std::shared_ptr<const FileIndex> file_index;  // where the members of a pack go
  // Called with the current figures about every 100 ms while bytes come, whatever the items, and
  // after every failed attempt; the figures never go back.
  std::function<void(const catalog::DownloadProgress&)> on_progress;
  // The throttle of those calls, one for the whole download; made from on_progress by the run
  // when none is given.
  std::shared_ptr<DownloadProgressPacer> pacer;
  // Called once an item is in place (the download records it as done).
  std::function<void(const DownloadItem&)> on_placed;
  FreeSpaceProvider free_space = statvfs_free_space;
  std::chrono::milliseconds retry_base{1000};
};

// One item: up to five attempts, each failure recorded in the handle ("Retry {}/{}: {}", then
// "Max retries ({}) exceeded: {}"), then the placing. An item's bytes count once: an attempt
// after a failed one adds to the progress only what goes beyond the bytes counted before.
Task<Expected<void, DownloadError>> download_fragment(Runtime& rt, std::shared_ptr<const FragmentContext> ctx,
                                                      DownloadItem item);

// The items in order, at most the download's concurrency under way at once. The first failure
// ends the run: the items under way stop at their next step and the rest never start. Returns
// once no item of the run is under way any more.
Task<Expected<void, DownloadError>> poll_fragment_downloads(Runtime& rt, std::shared_ptr<const FragmentContext> ctx,
                                                            std::vector<DownloadItem> items);

// Copies `source` to every destination after the first and moves it to the first (by copy and
// delete when it cannot be renamed). Destinations are relative to the install folder; a name
// that could leave it is refused. No destinations: the file stays where it is. An executable
// file is made runnable (0755) at every destination. `source` is in a folder of the launcher's
// own: the copies are made beside it, then renamed into place.
Expected<void, DownloadError> place_downloaded_file(const std::filesystem::path& source,
                                                    const std::vector<std::string>& destinations,
                                                    const InstallFolder& install_dir, bool executable = false);

// place_downloaded_file for a verified file, named or not. An unnamed file is linked at its single
// destination, its folder made when missing (and made runnable first when executable); when that
// link cannot be made (a name already there, another filesystem) or there are several
// destinations, it is given its temporary name and placed as a named file is, so that a name
// standing at the destination is replaced, never written through.
Expected<void, DownloadError> place_verified_file(VerifiedFile& file, const std::vector<std::string>& destinations,
                                                  const InstallFolder& install_dir, bool executable = false);

// Unpacks a pack (tar, or tar.gz told by its first two bytes) into the open folder `destination`:
// each member, named by its content hash, is made afresh there under that name (whatever stood at
// the name, a link included, is removed, never written through) and must hash to it. Links,
// devices and other special members are refused; members whose name is not a content hash are
// not written. Blocking.
Expected<void, DownloadError> unpack_pack_archive(const std::filesystem::path& archive, int destination);

}  // namespace kestro::gamefiles
