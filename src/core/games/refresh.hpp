#pragma once

// The repository refresh: the index (fetched, or its cached copy), the new-game state, the
// pre-release answer, each game's assets, settings and installation, assembled into the game
// list the UI shows.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/errors.hpp"
#include "core/catalog/game.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/catalog/repository_index.hpp"
#include "core/json/codec.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/expected.hpp"

namespace kestro::games {

using catalog::Game;
using catalog::GameSettings;
using catalog::GameStatus;
using catalog::RepositoryError;
using catalog::RepoState;
using catalog::VazizaRepository;

// The last index body that parsed (catalog::vaziza_cache_path).
Task<Expected<VazizaRepository, RepositoryError>> load_vaziza_cache(Runtime& rt);

// "vaziza-state.json": the uids every refresh met, and those that arrived later and were not
// acknowledged yet. Both lists ascending, without duplicates.
struct VazizaState {
  std::vector<std::string> known;
  std::vector<std::string> unseen;
  bool operator==(const VazizaState&) const = default;
};
constexpr auto json_record(const VazizaState*) {
  using R = VazizaState;
  return json::record<R>("VazizaState", json::field("known", &R::known), json::field("unseen", &R::unseen));
}

Expected<std::filesystem::path, RepositoryError> vaziza_state_path();
// None when the file does not exist.
Task<Expected<std::optional<VazizaState>, RepositoryError>> load_vaziza_state(Runtime& rt);
Task<Expected<void, RepositoryError>> save_vaziza_state(Runtime& rt, VazizaState state);

// Brings the state file up to date with the index's uids and answers the unseen set of this
// refresh (empty after a failure, which is logged).
Task<std::set<std::string>> update_vaziza_state(Runtime& rt, RepoState& repo, std::vector<std::string> uids);

// Takes the game off the new list: in the file (when it lists it) and then in the stored list.
Task<Expected<void, RepositoryError>> acknowledge_new_game(Runtime& rt, RepoState& repo, std::string uid);

// Whether this player may see pre-release games; asked of the server once per run (a transport
// failure or a server error is asked again next time). Offline: false, nothing asked.
Task<bool> check_pre_release_access(Runtime& rt, RepoState& repo);

struct LoadedGameSettings {
  GameSettings settings;
  // The file exists but could not be read this time, or could not be parsed nor moved aside: it
  // must not be replaced by defaults.
  bool file_unusable = false;
};
// The game's settings file completed with the application language; never fails. A file that
// cannot be read or parsed is renamed "settings.json.unreadable-<unix seconds>", so that the
// settings written next (the detected install path, a setting command) replace nothing; one whose
// read failed for want of a free resource (too many open files, say) stays where it is.
Task<LoadedGameSettings> load_game_settings(Runtime& rt, std::string uid, std::string app_language);
// The same on the blocking pool.
LoadedGameSettings load_game_settings_now(const std::string& uid, const std::string& app_language);

// A folder name for a game's name: reserved characters and runs of white space become one
// space, the ends are trimmed, and a name of nothing but dots and spaces becomes "game".
std::string install_folder_name(std::string_view name);

struct InstallState {
  GameStatus status = GameStatus::NotInstalled;
  std::optional<std::string> installed_version;
  std::optional<std::uint64_t> last_updated;
  // False when the detection warned or wrote the settings: then doing it again is not the same
  // as remembering its outcome.
  bool repeatable = true;
};
// The folder the game is looked for in: the configured install path, else the install root
// joined with the game's folder name; none without either.
std::optional<std::filesystem::path> install_candidate(const GameSettings& settings, std::string_view name,
                                                       const std::optional<std::filesystem::path>& install_root);
// The same, but for a game without an install path whose folder under the install root holds no
// installation: the first of `other_roots` whose folder of the game's name holds one (a
// ".hashes.json" or ".version.json"), so that an install found there is not called missing.
std::optional<std::filesystem::path> find_install_folder(const GameSettings& settings, std::string_view name,
                                                         const std::optional<std::filesystem::path>& install_root,
                                                         const std::vector<std::filesystem::path>& other_roots);
// Finds the installation (configured in the settings, else derived from the install root, or one
// of the other roots, and the game's name), compares its version with the latest, and records a
// derived folder in the settings file. Never fails; every problem is logged.
Task<InstallState> detect_installation(Runtime& rt, std::string uid, std::string name, LoadedGameSettings& settings,
                                       std::optional<std::filesystem::path> install_root, std::string latest_version);
// The same on the blocking pool.
InstallState detect_installation_now(const std::string& uid, const std::string& name, LoadedGameSettings& settings,
                                     const std::optional<std::filesystem::path>& install_root,
                                     const std::string& latest_version,
                                     const std::vector<std::filesystem::path>& other_roots = {});

// The whole game list, in the index's order, or the error that kept the index out of reach.
Task<Expected<std::vector<Game>, RepositoryError>> refresh_repository(Runtime& rt, RepoState& repo);

// A game whose assets bundle is still to be fetched once its list is out.
struct PendingBundle {
  std::string uid;
  std::string hash;
};
struct ListedGames {
  std::vector<Game> games;
  std::vector<PendingBundle> pending;
};
// refresh_repository without waiting for a single bundle, so that a big catalogue is listed at
// once: a game whose bundle on disk is not the index's is listed with what its folder holds (an
// earlier bundle, or no pictures at all) and named in `pending`, in the index's order, for
// fetch_pending_bundles.
Task<Expected<ListedGames, RepositoryError>> refresh_repository_listing_first(Runtime& rt, RepoState& repo);

// How many bundles are fetched at once: the connections to the content host are kept and shared,
// so a few requests in flight hide the network's round trip without crowding the host.
inline constexpr std::size_t kBundlesInFlight = 8;
// Fetches the pending bundles, kBundlesInFlight at a time (each as ensure_game_assets does, under
// the game's asset lock), and puts each game's pictures and release information into the stored
// list as its bundle lands; `landed` is called with the game's uid after each change of the
// stored list. Ends when every bundle landed or failed (the failures are logged as the refresh
// logs them).
Task<void> fetch_pending_bundles(Runtime& rt, RepoState& repo, std::vector<PendingBundle> pending,
                                 std::function<void(const std::string& uid)> landed);

}  // namespace kestro::games
