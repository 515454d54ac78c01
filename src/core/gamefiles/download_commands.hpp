#pragma once

// The download commands: starting a download (download_game, repair_game,
// resume_persisted_download), steering a running one (pause_download, resume_download,
// cancel_download), the queue (get_pending_downloads) and the free-space answer
// (check_disk_space_for_download). A refused start carries a code beside its text, the download
// error's (DownloadError::code), DOWNLOAD_PATH_REFUSED, GAME_NOT_FOUND or INSTALL_PATH_NOT_SAVED (the
// game's settings could not take the folder), which the UI acts on and says the refusal by.

#include <cstdint>
#include <string>

#include "core/json/codec.hpp"

namespace kestro::dispatch {
class CommandTable;
}  // namespace kestro::dispatch

namespace kestro::settings {
struct Settings;
}  // namespace kestro::settings

namespace kestro::gamefiles {

// How many items of a plan are transferred at once (1 to 8): `concurrentDownloads` (0 counts as
// 1), bounded again by `maxDownloadCpuUsage` (10 to 100 percent of eight).
std::uint64_t download_concurrency(const settings::Settings& settings);

// The answer of check_disk_space_for_download.
struct DiskSpaceCheck {
  bool sufficient = false;
  std::uint64_t required_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::string required_display;
  std::string available_display;
  bool operator==(const DiskSpaceCheck&) const = default;
};
constexpr auto json_record(const DiskSpaceCheck*) {
  using R = DiskSpaceCheck;
  return json::record<R>(
      "DiskSpaceCheck", json::field("sufficient", &R::sufficient), json::field("requiredBytes", &R::required_bytes),
      json::field("availableBytes", &R::available_bytes), json::field("requiredDisplay", &R::required_display),
      json::field("availableDisplay", &R::available_display));
}

void register_download_commands(dispatch::CommandTable& table);

}  // namespace kestro::gamefiles
