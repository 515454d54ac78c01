#pragma once

// The catalogue's part of the application start: the first load of the game list, the backend
// base URLs taken from the games, the restore of the stored session, and the refresh that keeps
// the list current afterwards.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/game.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/dispatch/app.hpp"
#include "core/games/refresh.hpp"
#include "core/json/codec.hpp"
#include "core/runtime/load_latch.hpp"
#include "core/runtime/runtime.hpp"

namespace kestro::games {

using catalog::Game;

// Sends the list to the UI as one JSON array: `list_json`, the text the list was stored with
// (RepoState::store_refreshed_games).
void emit_games_event(dispatch::App& app, dispatch::Event event, std::string list_json);

// What "game-update-available" tells of an installed game behind a new release; the size (in
// bytes, and written out in English) is left out when the releases could not be compared.
struct GameUpdateAvailable {
  std::string game_uid;
  std::string game_name;
  std::string installed_version;
  std::string latest_version;
  std::string update_size_display;
  std::optional<std::uint64_t> update_size;
  bool operator==(const GameUpdateAvailable&) const = default;
};
constexpr auto json_record(const GameUpdateAvailable*) {
  using R = GameUpdateAvailable;
  return json::record<R>("GameUpdateAvailable", json::field("gameUid", &R::game_uid),
                         json::field("gameName", &R::game_name), json::field("installedVersion", &R::installed_version),
                         json::field("latestVersion", &R::latest_version),
                         json::field("updateSizeDisplay", &R::update_size_display),
                         json::field("updateSize", &R::update_size).defaulted().omit_null());
}

// After a list was stored: each installed game found behind a release it was not found behind
// before in this run is told to the page as "game-update-available", with the size of the update
// (asked of the repository beside the refresh).
void announce_new_updates(dispatch::App& app, catalog::RepoState& repo);

// 30 s, or KESTRO_LAUNCHER_GAMES_REFRESH_INTERVAL_MS when set (tests shorten it).
std::chrono::milliseconds background_refresh_period();

// While bundles land after the list was sent, the records they changed are sent as
// "games-changed" at most once per interval, and the whole list once more as "games-updated" when
// the last bundle landed: each record goes out once between the two lists, so what the page
// receives grows with the games as the lists do, however long the bundles take.
inline constexpr std::chrono::milliseconds kLandedRecordsInterval{500};
class LandedBundlesSender : public std::enable_shared_from_this<LandedBundlesSender> {
 public:
  LandedBundlesSender(dispatch::App& app, catalog::RepoState& repo) : app_(app), repo_(repo) {}
  // The record of this game changed: the records changed so far go out now, or at the end of the
  // interval when some went out less than an interval ago.
  void landed(const std::string& uid);
  // Sends the records that changed since the last ones went out, then the whole list when any
  // record changed.
  void finish();

 private:
  void send(std::chrono::steady_clock::time_point now);
  static Task<void> send_later(std::shared_ptr<LandedBundlesSender> self, std::chrono::steady_clock::duration wait);
  dispatch::App& app_;
  catalog::RepoState& repo_;
  std::mutex mu_;
  std::set<std::string, std::less<>> unsent_;
  bool sent_ = false;
  bool flush_planned_ = false;
  std::chrono::steady_clock::time_point last_sent_;
};
// fetch_pending_bundles with the list sent as they land (LandedBundlesSender).
Task<void> fetch_bundles_and_send(dispatch::App& app, catalog::RepoState& repo, std::vector<PendingBundle> pending);

enum class RefreshWhen { Always, PreReleaseGameSkipped };
// One refresh under the refresh lock: a new list is stored and sent as "games-updated" before
// any bundle it lacks is fetched, then the records the bundles change as they land
// (LandedBundlesSender); a failure is kept as the load error (see RepoState) and sends nothing.
// With PreReleaseGameSkipped it runs only while the stored list lacks a pre-release game.
Task<void> refresh_and_send(dispatch::App& app, catalog::RepoState& repo, RefreshWhen when);

// Asks for pre-release access beside the list, unless the answer is known or a check runs; a
// grant that the stored list has not seen yet is followed by a refresh.
void check_pre_release_beside(dispatch::App& app, catalog::RepoState& repo);

// Refreshes the list every period (plus the time of a refresh) and sends each new list as
// "games-updated"; failures keep the previous list silently. Ends with the runtime.
Task<void> refresh_games_in_background(dispatch::App& app);

// Spawned once by the setup hook; nobody waits for it but the game lookups, which `games_loaded`
// holds back until the first list is stored or has failed, and the work in games' folders, which
// `records_read` holds back until the moves cut off are settled and the games' stored records
// are read (beside the list's load, which waits for the index).
Task<void> startup_initialize(dispatch::App& app, runtime::LoadLatch::Ticket games_loaded = {},
                              runtime::LoadLatch::Ticket records_read = {});

}  // namespace kestro::games
