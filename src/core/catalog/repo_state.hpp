#pragma once

// The catalogue's shared state: the game list the UI sees, the selected game, and the game
// lookups and per-game settings changes that work on that list.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/catalog/errors.hpp"
#include "core/catalog/folder_gate.hpp"
#include "core/catalog/game.hpp"
#include "core/catalog/game_use.hpp"
#include "core/catalog/placed_files.hpp"
#include "core/catalog/refresh_memo.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/load_latch.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/expected.hpp"

namespace kestro::catalog {

// What a game's assets bundle gives its record: the pictures' URLs, the release information and
// the colour taken from it.
struct GameAssets {
  bool ready = false;
  std::optional<std::string> icon;
  std::optional<std::string> background;
  std::optional<std::string> logo;
  std::optional<ReleaseInfo> release_info;
  std::string accent_color;
};

// A game's stored install folder, as the folder gate tells whose folder is whose: the game's uid,
// the name it is shown by and its stored install path (as stored, untrimmed).
struct StoredFolder {
  std::string uid;
  std::string name;
  std::string install_path;
};

class RepoState {
 public:
  static constexpr std::string_view kStateName = "RepoState";

  // With a new shared HTTP client, held for the life of the state.
  RepoState();
  explicit RepoState(net::HttpClient http) : http_(std::move(http)) {}
  RepoState(const RepoState&) = delete;
  RepoState& operator=(const RepoState&) = delete;

  // A copy of the whole list, in list order.
  std::vector<Game> games() const;
  std::size_t game_count() const;
  // Copies of the games whose status is UpdateAvailable, in list order.
  std::vector<Game> games_with_update() const;
  // Replaces the whole list.
  void replace_games(std::vector<Game> games);
  // Counts the settings changes made through change_settings_now and the installations set
  // through set_game_installation; a refresh notes it before it reads the games' files.
  std::uint64_t settings_generation() const;
  // Stores a refresh's list (which also ends a kept load error, below) and answers it as the UI
  // receives it (serialize_game_list's text). A game whose settings were changed after `generation`
  // keeps its changed settings, in the text too: the refresh read the file before the change, and
  // storing what it read would undo the change (and the next change would write the old values back).
  std::string store_refreshed_games(std::vector<Game> games, std::uint64_t generation);
  // An empty list with the room of the one the last store replaced, for the next refresh to fill:
  // a list of a thousand games is a megabyte, and memory used before is written much faster than
  // fresh pages.
  std::vector<Game> take_spare_list();
  // What a game's folder holds once a download, an update or an uninstall of it ended: the
  // installed version (none: not installed; empty: installed, version unknown) and when it was
  // installed. Put into the stored record of that uid, with the status it gives against the
  // game's latest version; answers the list as the UI receives it when the record changed. A
  // refresh that looked at the folder before this keeps it (store_refreshed_games).
  std::optional<std::string> set_game_installation(std::string_view uid, std::optional<std::string> installed_version,
                                                   std::optional<std::uint64_t> last_updated);
  // The same, handing the list it made to `send` under list_events_mutex(): a refresh's newer list
  // sent meanwhile then never arrives before this older one.
  void set_game_installation_and_send(std::string_view uid, std::optional<std::string> installed_version,
                                      std::optional<std::uint64_t> last_updated,
                                      const std::function<void(std::string)>& send);
  // Puts a game's pictures and release information, once its assets bundle landed after the
  // list was stored, into the stored record of that uid; answers whether the record changed.
  bool set_game_assets(std::string_view uid, const GameAssets& assets);
  // The stored list as the UI receives it (serialize_game_list's text).
  std::string list_json();
  // The stored records of these uids, in list order, written as a list is.
  std::string games_json(const std::set<std::string, std::less<>>& uids) const;
  // Held from a change of the stored list to the sending of the list it made, by everyone who
  // sends the list as an event, so that the UI never receives an older list after a newer one.
  std::mutex& list_events_mutex() noexcept { return list_events_mu_; }
  // Clears `isNew` of the first game with exactly this uid.
  void mark_not_new(std::string_view uid);
  // A copy of the first game with exactly this uid.
  std::optional<Game> find(std::string_view uid) const;

  // The start-up load of the list: the setup hook begins it before the state is shared and the
  // start-up task ends it once the first list is stored or has failed. Whatever looks a game up
  // by uid awaits wait_loaded() first, so that a command arriving early finds the game instead
  // of answering "Game not found". A state whose load was never begun lets everyone through.
  runtime::LoadLatch::Ticket begin_startup_load() { return startup_load_.begin(); }
  Task<void> wait_loaded() const { return startup_load_.wait(); }
  bool startup_load_pending() const noexcept { return startup_load_.pending(); }
  // How many wait_loaded() calls are held now: how a test knows that work has come as far as it.
  std::size_t waiting_for_load() const { return startup_load_.waiting(); }

  // The games' stored records, read at start from the disk alone (stored_records.hpp), beside the
  // list's load, which waits for the index's answer: work in a game's folder needs only every game's
  // stored install folder, and awaits wait_stored_records() (load_settings_for_folder_work), never
  // the index. The setup hook begins the read and a task the start-up spawns ends it. A state whose read
  // was never begun lets everyone through.
  runtime::LoadLatch::Ticket begin_stored_records_read() { return stored_records_read_.begin(); }
  Task<void> wait_stored_records() const { return stored_records_read_.wait(); }
  bool stored_records_pending() const noexcept { return stored_records_read_.pending(); }
  // Keeps the records read; ignored once a list is stored, which holds them since.
  void set_stored_records(std::vector<StoredFolder> records);
  // Every game's stored folder: the listed games' once a list is stored, else the records read at
  // start, kept up to date by change_stored_settings_now.
  std::vector<StoredFolder> stored_folders() const;
  // The name a game is shown by: the listed one, else the one of the records read at start, else
  // its uid.
  std::string game_name(std::string_view uid) const;

  // The client the catalogue's own fetches (index, news, status) share.
  const net::HttpClient& http() const noexcept { return http_; }

  // What moving and uninstalling ask before they touch a game's folder; the subsystems that
  // run, download, verify or repair games add their checks when they are set up.
  GameUseChecks& use_checks() noexcept { return use_checks_; }
  const GameUseChecks& use_checks() const noexcept { return use_checks_; }
  // The gate every write or removal in a game's folder passes (folder_gate.hpp).
  FolderGate& folder_gate() noexcept { return folder_gate_; }
  // What an uninstall may remove from a game's folder.
  PlacedFilesReader& placed_files() noexcept { return placed_files_; }
  const PlacedFilesReader& placed_files() const noexcept { return placed_files_; }
  // What else names a game's folder besides its stored install path (its saved download), told
  // by a move once the game is whole at the destination, with the paths as the move was asked
  // for. The game files subsystem sets it when it is set up; without it nothing else follows.
  using FolderMoved = std::function<void(std::string_view game_uid, const std::string& from, const std::string& to)>;
  void set_folder_moved(FolderMoved follow);
  void folder_moved(std::string_view game_uid, const std::string& from, const std::string& to) const;

  std::optional<std::string> selected_game() const;
  void select_game(std::optional<std::string> uid);

  // The pre-release answer of this run: none until a check reached a definitive answer.
  std::optional<bool> pre_release_access() const;
  void set_pre_release_access(bool granted);
  // One pre-release check at a time runs beside the refreshes: begin answers false while one
  // runs already.
  bool begin_pre_release_check();
  void end_pre_release_check();
  // Whether the last stored refresh left a pre-release game out for want of an answer, so that a
  // later grant is worth a refresh.
  bool pre_release_game_skipped() const;
  void set_pre_release_game_skipped(bool skipped);

  // True the first time in this run that the game is found behind this latest version: the player
  // is told of a new release once, not at every refresh.
  bool first_notice_of_update(std::string_view uid, std::string_view latest_version);

  // The page may start listening after the first load failed and its event was sent: the error
  // of the last failed load is kept until a list is stored, and answered in place of a list
  // while no list was ever stored.
  void note_load_failed(std::string error);
  std::optional<std::string> error_before_any_list() const;

  // Held across each read-change-write of the new-game state file, so a refresh and an
  // acknowledgement never overwrite each other's change.
  runtime::AsyncMutex& new_game_state_lock() const noexcept { return new_game_state_mu_; }
  // Held across a whole refresh that stores its list: a refresh asked while another runs waits
  // for it instead of racing it to the stored list.
  runtime::AsyncMutex& refresh_lock() const noexcept { return refresh_mu_; }
  // What the refreshes learnt of each game, checked against its files by the next one.
  RefreshMemo& refresh_memo() const noexcept { return refresh_memo_; }

  // Changes one game's settings: the change is applied to a copy, the copy is saved to the
  // game's settings file, and only then does it replace the settings in the list. The list's
  // write lock is held from the lookup to the replacement, so changes never interleave; run it
  // on the blocking pool (it writes a file). A game whose settings file the last refresh could
  // not read is refused: its file may hold choices the list does not.
  using SettingsChange = std::function<void(GameSettings&)>;
  Expected<GameSettings, RepositoryError> change_settings_now(std::string_view uid, const SettingsChange& change);
  // The same for work that may come before the list (a move, which the stored path follows): a
  // game the list does not hold (none is stored yet, or the game left the index) has its settings
  // file changed, read and written under the list's lock. `change` answers false to leave the
  // settings as they are. A refresh that read the file before the change keeps the change when it
  // stores its list, as for a listed game. Answers whether the settings changed.
  using StoredChange = std::function<bool(GameSettings&)>;
  Expected<bool, RepositoryError> change_stored_settings_now(std::string_view uid, const StoredChange& change);

 private:
  net::HttpClient http_;
  GameUseChecks use_checks_;
  FolderGate folder_gate_;
  PlacedFilesReader placed_files_;
  mutable std::mutex folder_moved_mu_;
  FolderMoved folder_moved_;
  std::mutex list_events_mu_;
  mutable std::shared_mutex games_mu_;
  std::vector<Game> games_;
  GameListWriter list_writer_;    // under games_mu_
  std::vector<Game> spare_list_;  // under games_mu_, always empty
  std::uint64_t settings_generation_ = 0;
  std::unordered_map<std::string, std::uint64_t> settings_changed_at_;      // uid -> generation
  std::unordered_map<std::string, std::uint64_t> installation_changed_at_;  // uid -> generation
  // What changed of games the list did not hold, for a refresh that read them before (under games_mu_).
  struct UnlistedInstallation {
    std::optional<std::string> installed_version;
    std::optional<std::uint64_t> last_updated;
  };
  std::unordered_map<std::string, GameSettings> unlisted_settings_;               // uid -> settings
  std::unordered_map<std::string, UnlistedInstallation> unlisted_installations_;  // uid -> installation
  std::vector<StoredFolder> stored_records_;  // under games_mu_, until a list is stored
  // Changes the settings of `uid` under games_mu_ (held): listed_only refuses a game the list lacks.
  Expected<std::optional<GameSettings>, RepositoryError> change_settings_locked(std::string_view uid,
                                                                                const StoredChange& change,
                                                                                bool listed_only);
  mutable std::shared_mutex selected_mu_;
  std::optional<std::string> selected_;
  mutable std::shared_mutex pre_release_mu_;
  std::optional<bool> pre_release_;
  bool pre_release_checking_ = false;
  bool pre_release_skipped_ = false;
  std::mutex update_notices_mu_;
  std::set<std::pair<std::string, std::string>> update_notices_;  // uid, latest version
  bool list_stored_ = false;                                      // under games_mu_
  std::optional<std::string> load_error_;                         // under games_mu_
  mutable runtime::AsyncMutex new_game_state_mu_;
  mutable runtime::AsyncMutex refresh_mu_;
  mutable RefreshMemo refresh_memo_;
  mutable runtime::LoadLatch startup_load_;
  mutable runtime::LoadLatch stored_records_read_;
};

// A copy of the game with this uid, or none.
std::optional<Game> find_game(const RepoState& state, std::string_view uid);
// The same once the start-up load has ended: what commands use.
Task<std::optional<Game>> find_loaded_game(const RepoState& state, std::string uid);

// Records the folder a game is installed into. The path is trimmed; a blank one is refused.
Task<Expected<void, RepositoryError>> set_game_install_path(Runtime& rt, RepoState& state, std::string uid,
                                                            std::string path);

Task<Expected<void, RepositoryError>> update_game_graphics_settings(Runtime& rt, RepoState& state, std::string uid,
                                                                    GameGraphicsSettings graphics);
// A blank or absent colour removes the override.
Task<Expected<void, RepositoryError>> update_game_accent_color(Runtime& rt, RepoState& state, std::string uid,
                                                               std::optional<std::string> accent_color);
Task<Expected<void, RepositoryError>> update_game_auto_update(Runtime& rt, RepoState& state, std::string uid,
                                                              bool auto_update);
// The type is clamped to 0..2.
Task<Expected<void, RepositoryError>> update_game_auto_connect_type(Runtime& rt, RepoState& state, std::string uid,
                                                                    std::int32_t auto_connect_type);
// The key is trimmed; a blank one is refused. It need not name one of the game's servers.
Task<Expected<void, RepositoryError>> update_game_selected_server(Runtime& rt, RepoState& state, std::string uid,
                                                                  std::string server);
// The language is trimmed; a blank one is refused.
Task<Expected<void, RepositoryError>> update_game_language(Runtime& rt, RepoState& state, std::string uid,
                                                           std::string language);

}  // namespace kestro::catalog
