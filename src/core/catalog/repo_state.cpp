/*
 * Keeps the game list in memory and reconciles its two kinds of writers: refreshes, which replace
 * the whole list, and changes to one game, which may land while a refresh runs. Each change of a
 * game's settings or installation takes the next number of settings_generation_. A refresh notes
 * that number before it reads files and hands it to store_refreshed_games, which carries over
 * whatever has a higher one. Settings go to the game's file first and to the list second, all
 * under games_mu_. The free functions at the end check their input and then run such a change on
 * the blocking pool.
 */
#include "core/catalog/repo_state.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/catalog/game_folder.hpp"
#include "core/log/log.hpp"
#include "core/util/env.hpp"
#include "core/util/io_error.hpp"
#include "core/util/stored_text.hpp"

namespace kestro::catalog {

namespace {
// Log targets of the settings commands below: the install path is logged under the first, the
// graphics settings under the second.
constexpr std::string_view kRepoStateTarget = "kestro_launcher_lib::services::repository";
constexpr std::string_view kCommandsTarget = "kestro_launcher_lib::commands::games";

// Runs a settings change on the blocking pool; the change and its log line run there too.
Task<Expected<void, RepositoryError>> change_settings(Runtime& rt, RepoState& state, std::string uid,
                                                      RepoState::SettingsChange change) {
  co_await state.wait_loaded();
  // The state is captured by reference and must outlive the task. The uid and the change are owned
  // by the work, as it runs on another thread.
  auto work = [&state, uid = std::move(uid), change = std::move(change)] {
    auto changed = state.change_settings_now(uid, change);
    return changed ? Expected<void, RepositoryError>{} : unexpected(std::move(changed.error()));
  };
  co_return co_await rt.blocking(std::move(work));
}
// A text a per-game setting keeps: a single line of at most a name's length, so that a stray
// paste never lands in the settings file and every game's file stays far within its limit.
Expected<void, RepositoryError> check_setting_text(std::string_view what, std::string_view text) {
  if (auto checked = util::check_stored_text(what, text, util::kStoredNameMaxBytes); !checked) {
    return unexpected(RepositoryError(invalid_input(std::move(checked.error()))));
  }
  return {};
}

// The rule of the refresh's install detection: what a game's installed version makes of its status.
GameStatus installation_status(const std::optional<std::string>& installed_version, std::string_view latest) {
  if (!installed_version) return GameStatus::NotInstalled;
  // Only equality counts, not which version is newer: with latest "1.2", an installed "1.2" gives
  // Installed, while "1.1" and "1.3" both give UpdateAvailable. An empty installed version,
  // meaning unknown, gives UpdateAvailable even when the latest is empty too.
  return !installed_version->empty() && *installed_version == latest ? GameStatus::Installed
                                                                     : GameStatus::UpdateAvailable;
}
}  // namespace

RepoState::RepoState() : http_(net::build_http_client()) {}

std::vector<Game> RepoState::games() const {
  std::shared_lock lk(games_mu_);
  return clone_game_list(games_);
}

std::size_t RepoState::game_count() const {
  std::shared_lock lk(games_mu_);
  return games_.size();
}

std::vector<Game> RepoState::games_with_update() const {
  std::shared_lock lk(games_mu_);
  std::vector<Game> out;
  for (const Game& g : games_) {
    if (g.status == GameStatus::UpdateAvailable) out.push_back(g);
  }
  return out;
}

// Takes the list as given: unlike store_refreshed_games it carries over no change made in the
// meantime.
void RepoState::replace_games(std::vector<Game> games) {
  std::unique_lock lk(games_mu_);
  games_ = std::move(games);
  list_stored_ = true;
  // From here on stored_folders and game_name answer from the list, so the records read at start
  // are dropped.
  stored_records_ = {};
}

std::uint64_t RepoState::settings_generation() const {
  std::shared_lock lk(games_mu_);
  return settings_generation_;
}

// Merges what changed since `generation` into the fresh records, then swaps them in. The exclusive
// lock is held throughout, so no change can fall between the merge and the swap.
std::string RepoState::store_refreshed_games(std::vector<Game> games, std::uint64_t generation) {
  std::unique_lock lk(games_mu_);
  // Equal numbers mean that nothing changed since the refresh began, and the search through the
  // list is spared.
  if (settings_generation_ != generation) {
    const auto changed_since = [generation](const auto& changes, const std::string& uid) {
      const auto changed = changes.find(uid);
      // With `generation` 4, a change numbered 5 came after the refresh noted its number and is
      // kept. One numbered 4 or less was finished before the files were read, so the fresh record
      // already holds it.
      return changed != changes.end() && changed->second > generation;
    };
    for (Game& fresh : games) {
      // The two kinds are told apart so that a settings change does not hold back a newly detected
      // installation, nor the other way round.
      const bool settings = changed_since(settings_changed_at_, fresh.uid);
      const bool installation = changed_since(installation_changed_at_, fresh.uid);
      if (!settings && !installation) continue;
      // games_ is still the previous list here, the one that the single changes were made in.
      const auto current = std::ranges::find_if(games_, [&fresh](const Game& g) { return g.uid == fresh.uid; });
      if (current != games_.end()) {
        if (settings) {
          fresh.settings = current->settings;
          fresh.settings_unread = current->settings_unread;
        }
        if (installation) {
          fresh.status = current->status;
          fresh.installed_version = current->installed_version;
          fresh.last_updated = current->last_updated;
        }
        continue;
      }
      // Changed while the list did not hold it (work in its folder before the first list).
      if (const auto changed = unlisted_settings_.find(fresh.uid); settings && changed != unlisted_settings_.end()) {
        fresh.settings = changed->second;
        // The change read this file and saved it again, so a failure of the refresh to read it no
        // longer counts.
        fresh.settings_unread = false;
      }
      if (const auto changed = unlisted_installations_.find(fresh.uid);
          installation && changed != unlisted_installations_.end()) {
        fresh.installed_version = changed->second.installed_version;
        fresh.last_updated = changed->second.last_updated;
        // Only the version and the time were kept for an unlisted game; its status can be worked
        // out now that the latest version is known.
        fresh.status = installation_status(fresh.installed_version, fresh.version);
      }
    }
  }
  for (const Game& fresh : games) {
    // These games are listed from now on, and later changes go to their records. Entries of games
    // that are still not listed stay for a later refresh.
    unlisted_settings_.erase(fresh.uid);
    unlisted_installations_.erase(fresh.uid);
  }
  stored_records_ = {};
  // Written after the merge and under the same lock, so the text holds the carried-over changes
  // and matches the list stored next.
  std::string text = list_writer_.write(games);
  games_.swap(games);
  // After the swap `games` holds the previous list. Clearing it destroys the records but keeps the
  // vector's capacity, which is what take_spare_list hands out.
  games.clear();
  spare_list_ = std::move(games);
  list_stored_ = true;
  load_error_.reset();
  return text;
}

std::vector<Game> RepoState::take_spare_list() {
  std::unique_lock lk(games_mu_);
  // The room is handed out once: a second call before the next store gets a vector without any.
  return std::exchange(spare_list_, {});
}

void RepoState::note_load_failed(std::string error) {
  std::unique_lock lk(games_mu_);
  load_error_ = std::move(error);
}

std::optional<std::string> RepoState::error_before_any_list() const {
  std::shared_lock lk(games_mu_);
  // A load that fails after a list was stored still has its error noted, but it is not answered
  // here.
  if (list_stored_) return std::nullopt;
  return load_error_;
}

std::optional<std::string> RepoState::set_game_installation(std::string_view uid,
                                                            std::optional<std::string> installed_version,
                                                            std::optional<std::uint64_t> last_updated) {
  std::unique_lock lk(games_mu_);
  // Without an installed version there is no time of installation. Dropping it before the
  // comparison below keeps a stray time from counting as a change.
  if (!installed_version) last_updated.reset();
  for (Game& g : games_) {
    if (g.uid != uid) continue;
    const GameStatus status = installation_status(installed_version, g.version);
    // Numbered even when the record turns out to be the same: a refresh under way may have looked
    // at the folder in the middle of the work, and what it saw must not replace this result.
    installation_changed_at_[std::string(uid)] = ++settings_generation_;
    if (g.status == status && g.installed_version == installed_version && g.last_updated == last_updated) {
      return std::nullopt;
    }
    g.status = status;
    g.installed_version = std::move(installed_version);
    g.last_updated = last_updated;
    // The text is the whole list, not just this game, and is made under the lock that covered the
    // change.
    return list_writer_.write(games_);
  }
  // Not listed (yet): a refresh under way, which may have looked at the folder before, learns it
  // when it stores its list.
  installation_changed_at_[std::string(uid)] = ++settings_generation_;
  // A later result for the same game replaces the earlier one. The stored list did not change, so
  // there is nothing to send.
  unlisted_installations_.insert_or_assign(std::string(uid),
                                           UnlistedInstallation{std::move(installed_version), last_updated});
  return std::nullopt;
}

void RepoState::set_game_installation_and_send(std::string_view uid, std::optional<std::string> installed_version,
                                               std::optional<std::uint64_t> last_updated,
                                               const std::function<void(std::string)>& send) {
  // Taken before games_mu_, which set_game_installation locks and releases by itself. `send`
  // therefore runs without the list's lock but with this one held, and must not lock
  // list_events_mutex() again.
  std::lock_guard events(list_events_mu_);
  if (auto list = set_game_installation(uid, std::move(installed_version), last_updated)) send(std::move(*list));
}

// This change takes no generation number, so the next refresh stored replaces these fields with
// its own.
bool RepoState::set_game_assets(std::string_view uid, const GameAssets& assets) {
  std::unique_lock lk(games_mu_);
  for (Game& g : games_) {
    if (g.uid != uid) continue;
    // False tells the caller that the record already held all of this; an unknown uid gives the
    // same answer.
    if (g.assets_ready == assets.ready && g.icon == assets.icon && g.background == assets.background &&
        g.logo == assets.logo && g.release_info == assets.release_info && g.accent_color == assets.accent_color)
      return false;
    g.assets_ready = assets.ready;
    g.icon = assets.icon;
    g.background = assets.background;
    g.logo = assets.logo;
    g.release_info = assets.release_info;
    g.accent_color = assets.accent_color;
    return true;
  }
  return false;
}

std::string RepoState::list_json() {
  // Exclusive although the list is only read: list_writer_ is shared with the methods that change
  // the list, and this lock guards it too.
  std::unique_lock lk(games_mu_);
  return list_writer_.write(games_);
}

std::string RepoState::games_json(const std::set<std::string, std::less<>>& uids) const {
  // The records are copied under the shared lock and serialized after its release, so that writing
  // the text holds up no change. A uid that is not listed is left out.
  std::vector<Game> records;
  {
    std::shared_lock lk(games_mu_);
    for (const Game& g : games_) {
      if (uids.contains(g.uid)) records.push_back(clone_game(g));
    }
  }
  return serialize_game_list(records);
}

// Changes the record in memory alone; an unknown uid is ignored.
void RepoState::mark_not_new(std::string_view uid) {
  std::unique_lock lk(games_mu_);
  for (Game& g : games_) {
    if (g.uid == uid) {
      g.is_new = false;
      return;
    }
  }
}

std::optional<Game> RepoState::find(std::string_view uid) const {
  std::shared_lock lk(games_mu_);
  for (const Game& g : games_) {
    if (g.uid == uid) return clone_game(g);
  }
  return std::nullopt;
}

std::optional<std::string> RepoState::selected_game() const {
  std::shared_lock lk(selected_mu_);
  return selected_;
}

void RepoState::set_folder_moved(FolderMoved follow) {
  std::lock_guard lock(folder_moved_mu_);
  folder_moved_ = std::move(follow);
}

void RepoState::folder_moved(std::string_view game_uid, const std::string& from, const std::string& to) const {
  // The callback is copied under the mutex and called outside it, so it may take its time or even
  // call set_folder_moved without a deadlock.
  FolderMoved follow;
  {
    std::lock_guard lock(folder_moved_mu_);
    follow = folder_moved_;
  }
  if (follow) follow(game_uid, from, to);
}

void RepoState::select_game(std::optional<std::string> uid) {
  std::unique_lock lk(selected_mu_);
  selected_ = std::move(uid);
}

std::optional<bool> RepoState::pre_release_access() const {
  std::shared_lock lk(pre_release_mu_);
  return pre_release_;
}

void RepoState::set_pre_release_access(bool granted) {
  std::unique_lock lk(pre_release_mu_);
  pre_release_ = granted;
}

bool RepoState::begin_pre_release_check() {
  std::unique_lock lk(pre_release_mu_);
  // Test and set happen under one exclusive lock, so of two callers arriving together only one
  // gets true. That one must call end_pre_release_check, or every later begin answers false.
  if (pre_release_checking_) return false;
  pre_release_checking_ = true;
  return true;
}

void RepoState::end_pre_release_check() {
  std::unique_lock lk(pre_release_mu_);
  // Clears the flag whoever calls, so a caller that was answered false must not call this: it
  // would end the other's check.
  pre_release_checking_ = false;
}

bool RepoState::pre_release_game_skipped() const {
  std::shared_lock lk(pre_release_mu_);
  return pre_release_skipped_;
}

void RepoState::set_pre_release_game_skipped(bool skipped) {
  std::unique_lock lk(pre_release_mu_);
  pre_release_skipped_ = skipped;
}

bool RepoState::first_notice_of_update(std::string_view uid, std::string_view latest_version) {
  std::lock_guard lk(update_notices_mu_);
  // The pair is the key: a game seen behind "1.1" answers true once and false after that, then
  // true again for "1.2". The set lives in memory, so a new run starts afresh.
  return update_notices_.emplace(std::string(uid), std::string(latest_version)).second;
}

Expected<GameSettings, RepositoryError> RepoState::change_settings_now(std::string_view uid,
                                                                       const SettingsChange& change) {
  std::unique_lock lk(games_mu_);
  // The wrapper always answers true and an unlisted game is refused, so a success always carries
  // settings. That is what makes the double dereference below valid.
  auto changed = change_settings_locked(
      uid,
      [&change](GameSettings& s) {
        change(s);
        return true;
      },
      true);
  if (!changed) return unexpected(std::move(changed.error()));
  return std::move(**changed);
}

Expected<bool, RepositoryError> RepoState::change_stored_settings_now(std::string_view uid,
                                                                      const StoredChange& change) {
  std::unique_lock lk(games_mu_);
  auto changed = change_settings_locked(uid, change, false);
  if (!changed) return unexpected(std::move(changed.error()));
  // No value means that the game has no settings file or that `change` answered false; neither is
  // an error.
  return changed->has_value();
}

// Works on a copy in a fixed order: look up, change, save, number, publish. Each way out before
// the save leaves the file, the list and the generation as they were. The caller must hold
// games_mu_ exclusively, as file and list are to change as one.
Expected<std::optional<GameSettings>, RepositoryError> RepoState::change_settings_locked(std::string_view uid,
                                                                                         const StoredChange& change,
                                                                                         bool listed_only) {
  const auto game = std::ranges::find_if(games_, [uid](const Game& g) { return g.uid == uid; });
  if (game == games_.end() && listed_only) return unexpected(RepositoryError(not_found("Game not found")));
  GameSettings updated;
  if (game != games_.end()) {
    if (game->settings_unread) {
      return unexpected(RepositoryError(util::IoError::custom(
          "The game's settings file could not be read; it is left as it is until the next refresh reads it")));
    }
    updated = game->settings;
  } else {
    auto stored = read_game_settings_file(uid);
    if (!stored) return unexpected(std::move(stored.error()));
    // No settings file means nothing stored to change: `change` is not called and no file is
    // created.
    if (!*stored) return std::optional<GameSettings>();
    updated = std::move(**stored);
  }
  if (!change(updated)) return std::optional<GameSettings>();
  // A failed save returns before the list is touched, so the list never shows settings that the
  // file did not take.
  if (auto saved = save_game_settings_now(uid, updated); !saved) return unexpected(saved.error());
  // Readers of the generation need the same lock, so a refresh notes either the old number, and
  // the change is carried over, or the new one, and the file it then reads is already saved.
  settings_changed_at_[std::string(uid)] = ++settings_generation_;
  if (game != games_.end()) {
    game->settings = updated;
  } else {
    // Kept for store_refreshed_games: a refresh under way may have read the file before this save.
    unlisted_settings_.insert_or_assign(std::string(uid), updated);
    const auto record = std::ranges::find_if(stored_records_, [uid](const StoredFolder& r) { return r.uid == uid; });
    if (record != stored_records_.end()) {
      // Keeps stored_folders right before the first list, so that work in folders sees the new
      // path.
      record->install_path = updated.install_path;
    } else if (!list_stored_) {
      // No name is known for this game yet, so its uid stands in as the name.
      stored_records_.push_back(StoredFolder{std::string(uid), std::string(uid), updated.install_path});
    }
  }
  return std::optional<GameSettings>(std::move(updated));
}

void RepoState::set_stored_records(std::vector<StoredFolder> records) {
  std::unique_lock lk(games_mu_);
  if (!list_stored_) stored_records_ = std::move(records);
}

std::string RepoState::game_name(std::string_view uid) const {
  std::shared_lock lk(games_mu_);
  for (const Game& g : games_) {
    if (g.uid == uid) return g.name;
  }
  // Matters only until a list is stored, as storing one empties these records.
  for (const StoredFolder& record : stored_records_) {
    if (record.uid == uid) return record.name;
  }
  return std::string(uid);
}

std::vector<StoredFolder> RepoState::stored_folders() const {
  std::shared_lock lk(games_mu_);
  // The flag decides, not the size of the list: a stored list without games answers no folders
  // rather than the records read at start.
  if (!list_stored_) return stored_records_;
  std::vector<StoredFolder> out;
  out.reserve(games_.size());
  for (const Game& g : games_) out.push_back(StoredFolder{g.uid, g.name, g.settings.install_path});
  return out;
}

std::optional<Game> find_game(const RepoState& state, std::string_view uid) { return state.find(uid); }

// The uid is taken by value because the coroutine may be suspended long after the caller's
// argument is gone. The state is a reference and must outlive the wait.
Task<std::optional<Game>> find_loaded_game(const RepoState& state, std::string uid) {
  co_await state.wait_loaded();
  co_return state.find(uid);
}

Task<Expected<void, RepositoryError>> set_game_install_path(Runtime& rt, RepoState& state, std::string uid,
                                                            std::string path) {
  std::string trimmed(util::trim_unicode(path));
  if (trimmed.empty()) co_return unexpected(RepositoryError(invalid_input("Install path is empty")));
  RepoState::SettingsChange change = [trimmed](GameSettings& s) { s.install_path = trimmed; };
  // The uid is passed as a copy, since the log line below still needs it.
  auto result = co_await change_settings(rt, state, uid, std::move(change));
  if (result) KLOG_INFO(kRepoStateTarget, "Persisted install path for {} to {}", uid, trimmed);
  co_return result;
}

Task<Expected<void, RepositoryError>> update_game_graphics_settings(Runtime& rt, RepoState& state, std::string uid,
                                                                    GameGraphicsSettings graphics) {
  // Both texts are checked before anything is waited for, so a refused one is answered at once and
  // neither setting is changed.
  if (auto checked = check_setting_text("graphics preset", graphics.preset); !checked) co_return checked;
  if (auto checked = check_setting_text("resolution", graphics.resolution); !checked) co_return checked;
  RepoState::SettingsChange change = [graphics](GameSettings& s) { s.graphics = graphics; };
  auto result = co_await change_settings(rt, state, uid, std::move(change));
  if (result) KLOG_INFO(kCommandsTarget, "Persisted graphics settings for {}", uid);
  co_return result;
}

Task<Expected<void, RepositoryError>> update_game_accent_color(Runtime& rt, RepoState& state, std::string uid,
                                                               std::optional<std::string> accent_color) {
  std::optional<std::string> override;
  if (accent_color) {
    // A colour of blanks only leaves `override` empty, which clears the stored one: "  #ff0000 "
    // is kept as "#ff0000", while "   " removes the override.
    if (auto trimmed = util::trim_unicode(*accent_color); !trimmed.empty()) override = std::string(trimmed);
  }
  if (override) {
    if (auto checked = check_setting_text("accent color", *override); !checked) co_return checked;
  }
  RepoState::SettingsChange change = [override](GameSettings& s) { s.accent_color_override = override; };
  co_return co_await change_settings(rt, state, std::move(uid), std::move(change));
}

Task<Expected<void, RepositoryError>> update_game_auto_update(Runtime& rt, RepoState& state, std::string uid,
                                                              bool auto_update) {
  RepoState::SettingsChange change = [auto_update](GameSettings& s) { s.auto_update = auto_update; };
  co_return co_await change_settings(rt, state, std::move(uid), std::move(change));
}

Task<Expected<void, RepositoryError>> update_game_auto_connect_type(Runtime& rt, RepoState& state, std::string uid,
                                                                    std::int32_t auto_connect_type) {
  // A value out of range is corrected rather than refused: -1 becomes 0 and 7 becomes 2.
  const std::int32_t clamped = std::clamp<std::int32_t>(auto_connect_type, 0, 2);
  RepoState::SettingsChange change = [clamped](GameSettings& s) { s.auto_connect_type = clamped; };
  co_return co_await change_settings(rt, state, std::move(uid), std::move(change));
}

Task<Expected<void, RepositoryError>> update_game_selected_server(Runtime& rt, RepoState& state, std::string uid,
                                                                  std::string server) {
  std::string key(util::trim_unicode(server));
  if (key.empty()) co_return unexpected(RepositoryError(invalid_input("Server key is empty")));
  // The length is checked after trimming, so blanks around the key do not count towards the limit.
  if (auto checked = check_setting_text("server key", key); !checked) co_return checked;
  RepoState::SettingsChange change = [key](GameSettings& s) { s.selected_server = key; };
  co_return co_await change_settings(rt, state, std::move(uid), std::move(change));
}

Task<Expected<void, RepositoryError>> update_game_language(Runtime& rt, RepoState& state, std::string uid,
                                                           std::string language) {
  std::string trimmed(util::trim_unicode(language));
  if (trimmed.empty()) co_return unexpected(RepositoryError(invalid_input("Language is empty")));
  // As with the server key, the trimmed text is what is checked and stored; it is not matched
  // against a list of languages here.
  if (auto checked = check_setting_text("language", trimmed); !checked) co_return checked;
  RepoState::SettingsChange change = [trimmed](GameSettings& s) { s.language = trimmed; };
  co_return co_await change_settings(rt, state, std::move(uid), std::move(change));
}

}  // namespace kestro::catalog
