#pragma once

// Every event the core sends to the page. The set is closed: `App::emit` takes only an `Event`,
// and an `Event` can be made only at compile time from a name listed in `kEventNames`, so a
// misspelt event does not compile and a new one is added here first. The page keeps the same
// list (ui/src/bridge/native-events.json, compared with this one by the tests of both sides) and
// types each payload in ui/src/bridge/events.ts.
//
// The payload records are declared beside their emitters, in the subsystems above this layer;
// each constant below names its record. "{gameUid, progress: R}" is the object written by
// `gamefiles::game_event_payload`: the game's uid and the record under the given member.

#include <algorithm>
#include <array>
#include <string_view>

namespace kestro::dispatch {

inline constexpr std::array<std::string_view, 23> kEventNames = {
    "games-loaded",
    "games-updated",
    "games-changed",
    "games-error",
    "download-progress",
    "download-complete",
    "verify-progress",
    "repair-progress",
    "repair-complete",
    "batch-launch-progress",
    "instance-exited",
    "instance-timeout",
    "update-checking",
    "update-available",
    "update-not-available",
    "update-downloading",
    "update-download-progress",
    "update-downloaded",
    "update-installing",
    "update-error",
    "auth-browser-unavailable",
    "game-update-available",
    "export-refused",
};

class Event {
 public:
  // Reaching the throw makes the call no constant expression: the compiler names the bad use.
  consteval explicit Event(std::string_view name) : name_(name) {
    if (std::ranges::find(kEventNames, name) == kEventNames.end())
      throw "not an event of the core: list it in kEventNames";
  }

  constexpr std::string_view name() const noexcept { return name_; }
  // Sinks and test recorders take the name as text; only the way in is closed.
  constexpr operator std::string_view() const noexcept { return name_; }
  constexpr bool operator==(const Event&) const = default;

 private:
  std::string_view name_;
};

namespace events {

// The game list (`catalog::Game` records, as `get_games` answers): sent once by the start-up task,
// then after every background refresh.
inline constexpr Event kGamesLoaded{"games-loaded"};
inline constexpr Event kGamesUpdated{"games-updated"};
// The records (a list of catalog::Game) that changed since the list was last sent, such as the
// games whose assets bundle landed: the page takes each in place of its record of that uid.
inline constexpr Event kGamesChanged{"games-changed"};
// The first load failed: its error text.
inline constexpr Event kGamesError{"games-error"};
// games::GameUpdateAvailable: an installed game is behind a new release; once per release and run.
inline constexpr Event kGameUpdateAvailable{"game-update-available"};

// {gameUid, progress: catalog::DownloadProgress}
inline constexpr Event kDownloadProgress{"download-progress"};
// gamefiles::DownloadComplete: the end of every download, success or not.
inline constexpr Event kDownloadComplete{"download-complete"};
// {gameUid, progress: gamefiles::VerifyProgress}
inline constexpr Event kVerifyProgress{"verify-progress"};
// {gameUid, progress: gamefiles::RepairProgress}
inline constexpr Event kRepairProgress{"repair-progress"};
// {gameUid, result: gamefiles::RepairResult}
inline constexpr Event kRepairComplete{"repair-complete"};

// launch::BatchLaunchProgress: one as a batch launch starts, then one after each account.
inline constexpr Event kBatchLaunchProgress{"batch-launch-progress"};
// instances::InstanceEventPayload
inline constexpr Event kInstanceExited{"instance-exited"};
inline constexpr Event kInstanceTimeout{"instance-timeout"};

// The self-update's steps; null unless named.
inline constexpr Event kUpdateChecking{"update-checking"};
// updater::UpdateInfo
inline constexpr Event kUpdateAvailable{"update-available"};
inline constexpr Event kUpdateNotAvailable{"update-not-available"};
inline constexpr Event kUpdateDownloading{"update-downloading"};
// updater::UpdateDownloadProgress
inline constexpr Event kUpdateDownloadProgress{"update-download-progress"};
inline constexpr Event kUpdateDownloaded{"update-downloaded"};
inline constexpr Event kUpdateInstalling{"update-installing"};
// The error text.
inline constexpr Event kUpdateError{"update-error"};

// session::SignInAddress: no browser could be opened for a sign-in, which waits for the user to
// open its address by hand.
inline constexpr Event kAuthBrowserUnavailable{"auth-browser-unavailable"};

// dispatch::Rejection: a file the page handed over as a download was not saved where the player
// chose: the place was refused (a folder of the launcher's own or a game's,
// settings/export_guard.hpp) or the save failed there (EXPORT_FAILED).
inline constexpr Event kExportRefused{"export-refused"};

}  // namespace events

}  // namespace kestro::dispatch
