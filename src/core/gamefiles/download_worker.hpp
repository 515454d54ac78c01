#pragma once

// The download worker: one task per game download. start_download_task registers the download
// (its control record in the manager's active downloads, its entry in the persisted queue) and
// spawns run_download, which fetches the release manifest, plans against the hash file of the
// install folder, transfers the plan, records what is now installed and reports to the UI.
//
// A download is resumable: its queue entry lists every item already placed
// ("completedFragments"), and a download started again for the same folder, platform and
// version (after a pause, a failure, a closed launcher or a crash) fetches only the rest.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/gamefiles/download_records.hpp"
#include "core/runtime/task.hpp"
#include "core/util/expected.hpp"

namespace kestro::dispatch {
class App;
}  // namespace kestro::dispatch

namespace kestro::gamefiles {
class DownloadManager;
}  // namespace kestro::gamefiles

namespace kestro::gamefiles {

// Which command started a download: it decides the activity events the download records.
enum class DownloadOrigin { Repair, New, Resumed };

struct DownloadRequest {
  std::optional<std::uint64_t> speed_limit;  // bytes per second
  std::string game_uid;
  std::string game_name;
  std::filesystem::path install_path;
  std::string platform;
  std::string version;
  std::uint64_t concurrency = 1;
  bool repair = false;  // fetch every file again, whatever the hash file says
  DownloadOrigin origin = DownloadOrigin::New;
};

// Why a download of the game (a repair download with `repair`) would be refused now (one
// running, or other work holding its folder), or none. start_download_task refuses for the same
// reasons under its lock; this lets a command refuse before it changes anything.
std::optional<gamefiles::DownloadError> download_start_refusal(gamefiles::DownloadManager& manager,
                                                               const std::string& game_uid, bool repair = false);

// Registers the download and spawns its worker; AlreadyInProgress when the game has one running.
// Records download_started for a new download.
Task<Expected<void, gamefiles::DownloadError>> start_download_task(dispatch::App& app,
                                                                   gamefiles::DownloadManager& manager,
                                                                   DownloadRequest request);

}  // namespace kestro::gamefiles
