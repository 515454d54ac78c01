#pragma once

// The download worker: one task per game download. reserve_download registers the download (its
// control record in the manager's active downloads, its entry in the persisted queue) and
// start_reserved_download spawns run_download, which fetches the release manifest, plans against
// the hash file of the install folder, transfers the plan, records what is now installed and
// reports to the UI.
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

namespace kestro::catalog {
class GameFolder;
}  // namespace kestro::catalog

namespace kestro::gamefiles {

// Which command started a download: it decides the activity events the download records.
enum class DownloadOrigin { Repair, New, Resumed };

struct DownloadRequest {
  std::optional<std::uint64_t> speed_limit;  // bytes per second
  std::string game_uid;
  std::string game_name;
  std::filesystem::path install_path;  // as the game's install path stores it, and the events name it
  // The folder claimed for the download at the folder gate: held until the download ends, opened
  // when it starts, and the only way the download reaches the folder.
  std::shared_ptr<catalog::GameFolder> folder;
  std::string platform;
  std::string version;
  std::uint64_t concurrency = 1;
  bool repair = false;  // fetch every file again, whatever the hash file says
  DownloadOrigin origin = DownloadOrigin::New;
};

struct DownloadRun;

// A download registered (its control record among the manager's active downloads, its entry in
// the persisted queue) whose worker has not started yet. From its registration on, no other
// download, no repair, move or uninstall of the game begins, so what a command stores for the
// download (the game's install path) is stored only for a download that starts. Started by
// start_reserved_download; dropped without, it is taken back and the queue holds again what it
// held for the game before (nothing, when the player cancelled meanwhile).
class ReservedDownload {
 public:
  ReservedDownload(ReservedDownload&& other) noexcept;
  ReservedDownload& operator=(ReservedDownload&&) = delete;
  ReservedDownload(const ReservedDownload&) = delete;
  ReservedDownload& operator=(const ReservedDownload&) = delete;
  ~ReservedDownload();

 private:
  friend Expected<ReservedDownload, DownloadError> reserve_download(dispatch::App& app, DownloadManager& manager,
                                                                    DownloadRequest request);
  friend Task<void> start_reserved_download(ReservedDownload reserved);
  ReservedDownload(std::shared_ptr<DownloadRun> run, std::optional<PersistedDownload> replaced);

  std::shared_ptr<DownloadRun> run_;
  std::optional<PersistedDownload> replaced_;
};

// Registers the download, or refuses it: AlreadyInProgress when the game has one running,
// GameInUse when other work holds its folder (a move, an uninstall, a repair; for a repair
// download, a game that runs too).
Expected<ReservedDownload, DownloadError> reserve_download(dispatch::App& app, DownloadManager& manager,
                                                           DownloadRequest request);

// Saves the queue, records download_started for a new download and spawns the worker.
Task<void> start_reserved_download(ReservedDownload reserved);

}  // namespace kestro::gamefiles
