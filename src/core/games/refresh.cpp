#include "core/games/refresh.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "core/catalog/assets.hpp"
#include "core/catalog/assets_bundle.hpp"
#include "core/catalog/game_folder.hpp"
#include "core/catalog/names.hpp"
#include "core/catalog/offline.hpp"
#include "core/gamefiles/manifest.hpp"
#include "core/gamefiles/version_file.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/net/hosts.hpp"
#include "core/net/http_client.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/persist/store_file.hpp"
#include "core/runtime/load_latch.hpp"
#include "core/settings/settings_store.hpp"
#include "core/util/env.hpp"

namespace kestro::games {

using namespace catalog;

namespace {

constexpr std::string_view kRefreshTarget = "kestro_launcher_lib::services::repository";
constexpr std::uint64_t kSmallFileMaxBytes = 4ull << 20;
constexpr std::string_view kDefaultAccent = "#D4AF37";

std::string index_url() {
  if (auto v = util::unicode_env("KESTRO_LAUNCHER_VAZIZA_URL")) return std::string(*v);
  return "https://" + std::string(net::content_host()) + "/vaziza.json";
}

std::string pre_release_url() {
  if (auto v = util::unicode_env("KESTRO_LAUNCHER_PRERELEASE_URL")) return std::string(*v);
  return "https://" + std::string(net::prerelease_api_host()) + "/api/auth/pre-release";
}

// A file that holds `bytes` already is left as it is: a rewrite would change only its times, which
// nothing reads, and would flush to disk on every refresh though nothing changed.
Expected<void, util::IoError> store_unless_same(const std::filesystem::path& path, std::string_view bytes,
                                                std::uint64_t max_bytes) {
  // A longer file is refused by the read at once, and is rewritten.
  auto held = persist::read_file_if_exists(path, bytes.size());
  if (held && *held && **held == bytes) return {};
  return persist::write_store_file(path, bytes, max_bytes);
}

Expected<std::filesystem::path, RepositoryError> data_file(std::string_view name) {
  auto dir = data_dir();
  if (!dir) return unexpected(dir.error());
  return *dir / std::string(name);
}

Task<Expected<VazizaRepository, RepositoryError>> fetch_index(Runtime& rt, const RepoState& repo) {
  auto response = co_await net::send_with_retry(repo.http(), index_url());
  if (!response) co_return unexpected(RepositoryError(response.error()));
  auto body = co_await response->bytes(kIndexMaxBytes);
  if (!body) co_return unexpected(RepositoryError(net::HttpClientError::request(std::move(body.error()))));
  auto index = parse_vaziza_repository(*body);
  if (!index) co_return unexpected(RepositoryError(std::move(index.error())));
  auto path = vaziza_cache_path();
  if (!path) co_return unexpected(std::move(path.error()));
  // The body received is what is kept, so the cache never differs from what the server said.
  auto write = [p = *path, bytes = std::move(*body)] { return store_unless_same(p, bytes, kIndexMaxBytes); };
  auto written = co_await rt.blocking(std::move(write));
  if (!written) co_return unexpected(RepositoryError(std::move(written.error())));
  co_return std::move(*index);
}

Task<Expected<VazizaRepository, RepositoryError>> obtain_index(Runtime& rt, const RepoState& repo) {
  if (is_offline_mode()) {
    auto cached = co_await load_vaziza_cache(rt);
    if (!cached && cached.error().io() && cached.error().io()->is_not_found()) {
      co_return unexpected(RepositoryError::offline_no_cache());
    }
    co_return cached;
  }
  auto fetched = co_await fetch_index(rt, repo);
  if (fetched) co_return fetched;
  KLOG_WARN(kRefreshTarget, "Failed to fetch vaziza repository: {}. Falling back to cache if available.",
            fetched.error().display());
  auto cached = co_await load_vaziza_cache(rt);
  if (cached) co_return cached;
  co_return fetched;
}

std::vector<std::string> sorted(const std::unordered_set<std::string>& set) {
  std::vector<std::string> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

bool is_white_space_only_dots(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || c == ' '; });
}

enum class PathKind { Missing, Folder, NotFolder, Error };
struct PathCheck {
  PathKind kind;
  std::string error;
};
PathCheck check_path(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {PathKind::Missing, {}};
    return {PathKind::Error, util::os_error_text(errno)};
  }
  return {S_ISDIR(st.st_mode) ? PathKind::Folder : PathKind::NotFolder, {}};
}

}  // namespace

Expected<std::filesystem::path, RepositoryError> vaziza_state_path() { return data_file("vaziza-state.json"); }

Task<Expected<VazizaRepository, RepositoryError>> load_vaziza_cache(Runtime& rt) {
  auto path = vaziza_cache_path();
  if (!path) co_return unexpected(std::move(path.error()));
  auto read = [p = *path]() -> Expected<VazizaRepository, RepositoryError> {
    auto bytes = persist::read_file_if_exists(p, kIndexMaxBytes);
    if (!bytes) return unexpected(RepositoryError(std::move(bytes.error())));
    if (!*bytes) return unexpected(RepositoryError(util::IoError::from_errno(ENOENT)));
    auto index = parse_vaziza_repository(**bytes);
    if (!index) return unexpected(RepositoryError(std::move(index.error())));
    return std::move(*index);
  };
  co_return co_await rt.blocking(std::move(read));
}

Task<Expected<std::optional<VazizaState>, RepositoryError>> load_vaziza_state(Runtime& rt) {
  auto path = vaziza_state_path();
  if (!path) co_return unexpected(std::move(path.error()));
  auto read = [p = *path]() -> Expected<std::optional<VazizaState>, RepositoryError> {
    auto text = persist::read_file_if_exists(p, kSmallFileMaxBytes);
    if (!text) return unexpected(RepositoryError(std::move(text.error())));
    if (!*text) return std::optional<VazizaState>();
    auto state = json::parse<VazizaState>(**text);
    if (!state) return unexpected(RepositoryError(std::move(state.error())));
    return std::optional<VazizaState>(std::move(*state));
  };
  co_return co_await rt.blocking(std::move(read));
}

Task<Expected<void, RepositoryError>> save_vaziza_state(Runtime& rt, VazizaState state) {
  auto path = vaziza_state_path();
  if (!path) co_return unexpected(std::move(path.error()));
  auto write = [p = *path, text = json::to_pretty(state)]() -> Expected<void, RepositoryError> {
    if (auto w = store_unless_same(p, text, kSmallFileMaxBytes); !w)
      return unexpected(RepositoryError(std::move(w.error())));
    return {};
  };
  co_return co_await rt.blocking(std::move(write));
}

Task<std::set<std::string>> update_vaziza_state(Runtime& rt, RepoState& repo, std::vector<std::string> uids) {
  auto guard = co_await repo.new_game_state_lock().lock();
  auto loaded = co_await load_vaziza_state(rt);
  if (!loaded) {
    KLOG_WARN(kRefreshTarget, "Failed to update vaziza state: {}", loaded.error().display());
    co_return std::set<std::string>{};
  }
  std::unordered_set<std::string> current(uids.begin(), uids.end());
  VazizaState next;
  if (!*loaded) {
    next.known = sorted(current);
  } else {
    std::unordered_set<std::string> known((*loaded)->known.begin(), (*loaded)->known.end());
    std::unordered_set<std::string> unseen((*loaded)->unseen.begin(), (*loaded)->unseen.end());
    for (const auto& uid : current) {
      if (known.insert(uid).second) unseen.insert(uid);
    }
    next.known = sorted(known);
    next.unseen = sorted(unseen);
  }
  std::set<std::string> result(next.unseen.begin(), next.unseen.end());
  if (auto saved = co_await save_vaziza_state(rt, std::move(next)); !saved) {
    KLOG_WARN(kRefreshTarget, "Failed to update vaziza state: {}", saved.error().display());
    co_return std::set<std::string>{};
  }
  co_return result;
}

Task<Expected<void, RepositoryError>> acknowledge_new_game(Runtime& rt, RepoState& repo, std::string uid) {
  {
    auto guard = co_await repo.new_game_state_lock().lock();
    auto loaded = co_await load_vaziza_state(rt);
    if (!loaded) co_return unexpected(std::move(loaded.error()));
    if (*loaded) {
      VazizaState state = std::move(**loaded);
      const auto before = state.unseen.size();
      std::erase(state.unseen, uid);
      if (state.unseen.size() != before) {
        if (auto saved = co_await save_vaziza_state(rt, std::move(state)); !saved)
          co_return unexpected(std::move(saved.error()));
      }
    }
  }
  repo.mark_not_new(uid);
  co_return Expected<void, RepositoryError>{};
}

Task<bool> check_pre_release_access(Runtime& rt, RepoState& repo) {
  (void)rt;
  if (is_offline_mode()) co_return false;
  if (auto cached = repo.pre_release_access()) co_return *cached;
  auto response = co_await net::send_with_retry(repo.http(), pre_release_url());
  if (response) {
    KLOG_INFO(kRefreshTarget, "Pre-release access granted");
    repo.set_pre_release_access(true);
    co_return true;
  }
  KLOG_WARN(kRefreshTarget, "Pre-release access denied or unavailable: {}", response.error().display());
  // Only the server's own refusal is an answer for the rest of the run; an unreachable server or
  // one in trouble is asked again at the next refresh.
  const std::string* text = response.error().text();
  const bool refused = response.error().kind() == net::HttpClientError::Kind::InvalidResponse && text &&
                       (text->starts_with("Status: 401") || text->starts_with("Status: 403"));
  if (refused) repo.set_pre_release_access(false);
  co_return false;
}

LoadedGameSettings load_game_settings_now(const std::string& uid, const std::string& app_language) {
  std::optional<std::filesystem::path> file;
  // `unusable`: the file cannot be used; otherwise the read failed for want of a free resource (too
  // many open files, say) and the file, which may be good, is left as it is and not saved over.
  auto fail = [&](const RepositoryError& e, bool unusable) {
    KLOG_WARN(kRefreshTarget, "Failed to load settings for {}: {}", uid, e.display());
    LoadedGameSettings out;
    out.settings.language = app_language;
    if (!file) return out;
    if (!unusable) {
      out.file_unusable = true;
      return out;
    }
    std::optional<std::filesystem::path> kept;
    std::optional<util::IoError> aside_error;
    persist::note_kept_aside(kept, aside_error, *file, "unreadable");
    if (kept) KLOG_WARN(kRefreshTarget, "Kept the unreadable settings file of {} aside as {}", uid, kept->string());
    if (aside_error) {
      KLOG_WARN(kRefreshTarget, "Could not move the unreadable settings file of {} aside: {}", uid,
                aside_error->text());
      out.file_unusable = true;
    }
    return out;
  };
  auto path = game_settings_path(uid);
  if (!path) return fail(path.error(), false);
  file = *path;
  auto text = persist::read_file_if_exists(*path, kGameSettingsMaxBytes);
  if (!text) {
    const bool passing = persist::is_passing_read_error(text.error());
    return fail(RepositoryError(std::move(text.error())), !passing);
  }
  LoadedGameSettings out;
  if (*text) {
    auto parsed = json::parse<GameSettings>(**text);
    if (!parsed) return fail(RepositoryError(std::move(parsed.error())), true);
    out.settings = std::move(*parsed);
  }
  if (util::trim_unicode(out.settings.language).empty()) out.settings.language = app_language;
  return out;
}

Task<LoadedGameSettings> load_game_settings(Runtime& rt, std::string uid, std::string app_language) {
  auto work = [&] { return load_game_settings_now(uid, app_language); };
  co_return co_await rt.blocking(std::move(work));
}

std::string install_folder_name(std::string_view name) {
  std::string replaced(name);
  for (char& c : replaced) {
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = ' ';
  }
  std::string out;
  std::size_t i = 0;
  while (i < replaced.size()) {
    if (const std::size_t ws = util::unicode_white_space_at(std::string_view(replaced).substr(i))) {
      if (!out.empty() && out.back() != ' ') out += ' ';
      i += ws;
      continue;
    }
    out += replaced[i++];
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty() || is_white_space_only_dots(out)) return "game";
  return out;
}

std::optional<std::filesystem::path> install_candidate(const GameSettings& settings, std::string_view name,
                                                       const std::optional<std::filesystem::path>& install_root) {
  const std::string configured(util::trim_unicode(settings.install_path));
  if (!configured.empty()) return std::filesystem::path(configured);
  if (install_root && !util::trim_unicode(install_root->native()).empty()) {
    return *install_root / install_folder_name(name);
  }
  return std::nullopt;
}

namespace {

// A folder the launcher installed a game into: it holds the records every download writes.
bool holds_installation(const std::filesystem::path& folder) {
  for (const std::string_view record : {gamefiles::kHashFileName, gamefiles::kVersionFileName}) {
    struct stat st {};
    if (::stat((folder / record).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::filesystem::path> find_install_folder(const GameSettings& settings, std::string_view name,
                                                         const std::optional<std::filesystem::path>& install_root,
                                                         const std::vector<std::filesystem::path>& other_roots) {
  auto candidate = install_candidate(settings, name, install_root);
  if (!util::trim_unicode(settings.install_path).empty() || other_roots.empty()) return candidate;
  if (candidate && holds_installation(*candidate)) return candidate;
  const std::string folder = install_folder_name(name);
  for (const auto& root : other_roots) {
    if (util::trim_unicode(root.native()).empty() || (install_root && root == *install_root)) continue;
    if (holds_installation(root / folder)) return root / folder;
  }
  return candidate;
}

namespace {

// DEBUG: with every game behind its release this line came once per game and refresh, a thousand
// every 30 seconds; the refresh sums them up in one INFO line.
void log_update_available(const std::string& uid, const InstallState& state, const std::string& latest_version) {
  KLOG_DEBUG(kRefreshTarget, "Update available for {}: {} -> {}", uid,
             state.installed_version ? *state.installed_version : std::string("unknown"), latest_version);
}

}  // namespace

InstallState detect_installation_now(const std::string& uid, const std::string& name, LoadedGameSettings& loaded,
                                     const std::optional<std::filesystem::path>& install_root,
                                     const std::string& latest_version,
                                     const std::vector<std::filesystem::path>& other_roots) {
  InstallState out;
  GameSettings& settings = loaded.settings;
  const std::string configured(util::trim_unicode(settings.install_path));
  const auto candidate = find_install_folder(settings, name, install_root, other_roots);
  if (!candidate) return out;
  const std::filesystem::path& path = *candidate;
  const auto warned = [&out] {
    out.repeatable = false;
    return out;
  };
  const PathCheck folder = check_path(path);
  switch (folder.kind) {
    case PathKind::Missing:
      if (configured.empty()) return out;
      KLOG_WARN(kRefreshTarget, "Install path not found for {}: {}", uid, path.string());
      return warned();
    case PathKind::Error:
      KLOG_WARN(kRefreshTarget, "Failed to read install path for {} ({}): {}", uid, path.string(), folder.error);
      return warned();
    case PathKind::NotFolder:
      KLOG_WARN(kRefreshTarget, "Install path for {} is not a directory: {}", uid, path.string());
      return warned();
    case PathKind::Folder:
      break;
  }
  // A folder whose records name another game holds that game, not this one.
  if (auto named = catalog::installed_game_uid(path); named && *named != uid) {
    KLOG_WARN(kRefreshTarget, "Install path for {} holds the game {}: {}", uid, *named, path.string());
    return warned();
  }
  const std::filesystem::path hashes = path / gamefiles::kHashFileName;
  const PathCheck marker = check_path(hashes);
  if (marker.kind == PathKind::Missing) {
    KLOG_WARN(kRefreshTarget, "Install path for {} exists but missing {}", uid, hashes.string());
    return warned();
  }
  if (marker.kind == PathKind::Error) {
    KLOG_WARN(kRefreshTarget, "Failed to read hash file for {} ({}): {}", uid, hashes.string(), marker.error);
    return warned();
  }
  const std::optional<std::string> version = gamefiles::read_installed_version_now(path);
  if (version) {
    out.status =
        (!version->empty() && *version == latest_version) ? GameStatus::Installed : GameStatus::UpdateAvailable;
    out.installed_version = *version;
  }
  if (auto text = persist::read_file_if_exists(path / gamefiles::kVersionFileName, gamefiles::kVersionFileMaxBytes);
      text && *text) {
    if (auto meta = gamefiles::parse_version_metadata(**text)) out.last_updated = meta->installed_at;
  }
  if (configured.empty()) {
    out.repeatable = false;
    settings.install_path = path.string();
    if (loaded.file_unusable) {
      // The file holds the user's other choices in a form we cannot read; writing defaults over
      // it would lose them for good.
      KLOG_WARN(kRefreshTarget, "Failed to persist install path for {}: {}", uid,
                "the settings file could not be read and is left as it is");
    } else if (auto saved = save_game_settings_now(uid, settings); saved) {
      KLOG_INFO(kRefreshTarget, "Persisted detected install path for {} at {}", uid, path.string());
    } else {
      KLOG_WARN(kRefreshTarget, "Failed to persist install path for {}: {}", uid, saved.error().display());
    }
  }
  if (out.status == GameStatus::UpdateAvailable) log_update_available(uid, out, latest_version);
  return out;
}

Task<InstallState> detect_installation(Runtime& rt, std::string uid, std::string name, LoadedGameSettings& loaded,
                                       std::optional<std::filesystem::path> install_root, std::string latest_version) {
  auto work = [&] { return detect_installation_now(uid, name, loaded, install_root, latest_version); };
  co_return co_await rt.blocking(std::move(work));
}

namespace {

// What every game of one refresh shares.
struct RunInputs {
  const std::set<std::string>& unseen;
  std::string language;
  std::optional<std::filesystem::path> install_root;
  bool pre_release;
  RefreshMemo& memo;
  // Games whose assets copy was found current, each told at DEBUG and all of them in one line.
  std::size_t& assets_current;
  // Games behind their latest version, told the same way.
  std::size_t& updates_available;
  // The install locations besides the install root, where a game without an install path is
  // looked for too.
  std::vector<std::filesystem::path> other_roots = {};
  // Where the games whose bundle is to be fetched after the list is out are named; null when the
  // refresh fetches each bundle in its turn.
  std::vector<PendingBundle>* deferred = nullptr;
};

// The members that come from the index entry alone.
Game game_from_entry(const std::string& uid, const VazizaGame& entry) {
  Game game;
  game.uid = uid;
  game.game_id = entry.game_id;
  game.name = entry.name;
  game.order = entry.order;
  game.pre_release = entry.pre_release;
  game.auth_url = entry.auth_url;
  game.config_url = entry.config_url;
  game.servers = entry.servers;
  const auto& platform = current_platform(entry.platforms);
  game.version = platform ? platform->main : std::string();
  game.latest_version = game.version;
  game.executable_metadata = (platform && platform->executable) ? platform->executable : entry.custom_executable;
  return game;
}

const std::string* assets_hash(const VazizaGame& entry) {
  return entry.assets && entry.assets->meta ? &entry.assets->meta->main : nullptr;
}

void set_asset_urls(Game& game, const GameAssetPaths& paths) {
  game.assets_ready = true;
  game.icon = asset_file_url(paths.icon);
  if (!game.icon) game.icon = asset_file_url(paths.logo);
  game.background = asset_file_url(paths.background);
  game.logo = asset_file_url(paths.logo);
}

std::string accent_color_of(const std::optional<ReleaseInfo>& release) {
  if (release && !release->style.primary_color.empty()) return release->style.primary_color;
  return std::string(kDefaultAccent);
}

// A game whose bundle waits to be fetched, listed meanwhile with what its folder holds, as after
// a failed download: the folder of an earlier bundle serves as it is (its release information is
// read with every game's that has none yet).
void list_pending(Game& game, const std::string& hash, const GameAssetPaths& paths, const RunInputs& in) {
  in.deferred->push_back({game.uid, hash});
  std::error_code ec;
  if (std::filesystem::exists(paths.data_dir, ec) && !ec) set_asset_urls(game, paths);
}

// The files a game's assembly reads or checks, each looked at just before, for the memo; `kept`
// turns false once the assembly warned or wrote, since its outcome then is no mere reading.
struct Looks {
  const LookBase& base;
  std::vector<LookedAt> files;
  std::chrono::system_clock::time_point from;
  WatchMarks marks;
  bool kept = true;

  void add(std::filesystem::path path) {
    FileLook look = base.look_at(path);
    files.push_back({std::move(path), look});
  }
};

// The files of the assets step: its record and release information, and the pictures whose URLs
// it gives.
void look_at_assets(Looks& looks, const GameAssetPaths& paths) {
  looks.add(paths.data_dir / "data.json");
  looks.add(paths.release_json);
  looks.add(paths.icon);
  looks.add(paths.logo);
  looks.add(paths.background);
}

// The installation's files, as detect_installation_now reads them; below a folder that is not
// there, nothing can change without the folder's own look changing.
void look_at_installation(Looks& looks, const GameSettings& settings, std::string_view name, const RunInputs& in) {
  const auto look_at_folder = [&looks](const std::filesystem::path& folder) {
    looks.add(folder);
    if (looks.files.back().look.error != 0) return;
    looks.add(folder / gamefiles::kHashFileName);
    looks.add(folder / gamefiles::kVersionFileName);
  };
  const auto folder = install_candidate(settings, name, in.install_root);
  if (folder) look_at_folder(*folder);
  // Where find_install_folder looks besides.
  if (!util::trim_unicode(settings.install_path).empty()) return;
  for (const auto& root : in.other_roots) look_at_folder(root / install_folder_name(name));
}

// The rest of a game once its assets step is over: colours, new mark, settings, installation.
void complete_game_now(Game& game, const VazizaGame& entry, std::optional<ReleaseInfo> release, const RunInputs& in,
                       Looks* looks) {
  game.accent_color = accent_color_of(release);
  game.release_info = std::move(release);
  game.is_new = in.unseen.contains(game.uid);
  if (looks) {
    if (auto path = game_settings_path(game.uid)) looks->add(std::move(*path));
  }
  LoadedGameSettings settings = load_game_settings_now(game.uid, in.language);
  if (looks) look_at_installation(*looks, settings.settings, entry.name, in);
  InstallState install =
      detect_installation_now(game.uid, entry.name, settings, in.install_root, game.version, in.other_roots);
  if (looks) looks->kept = looks->kept && !settings.file_unusable && install.repeatable;
  game.settings = std::move(settings.settings);
  game.settings_unread = settings.file_unusable;
  game.status = install.status;
  if (game.status == GameStatus::UpdateAvailable) ++in.updates_available;
  game.installed_version = std::move(install.installed_version);
  game.last_updated = install.last_updated;
}

// Adds the game as the memo kept it to `games`, with the lines its assembly would have logged,
// when nothing it was made from changed; the kept game is copied once, straight into the list.
bool recall_game(const std::string& uid, const VazizaGame& entry, const std::filesystem::path& data_dir,
                 const RunInputs& in, const LookBase& base, std::vector<Game>& games) {
  const auto kept = in.memo.recall(uid, {entry, in.language, in.install_root, data_dir, &in.other_roots}, base);
  if (!kept) return false;
  if (assets_hash(entry)) {
    log_assets_up_to_date(uid);
    ++in.assets_current;
  }
  if (kept->status == GameStatus::UpdateAvailable) {
    log_update_available(uid, {kept->status, kept->installed_version, kept->last_updated}, kept->version);
    ++in.updates_available;
  }
  games.push_back(*kept);
  games.back().is_new = in.unseen.contains(uid);
  return true;
}

// A game the batch left to the runtime. When its copy was found out of date, its asset lock is
// still held and its paths are known, so the download goes on from there.
struct HeldAssets {
  runtime::AsyncMutex::Guard guard;
  std::optional<GameAssetPaths> paths;
};
struct BatchStop {
  std::size_t at;
  HeldAssets held;
  // The game's asset lock is held elsewhere: the batch goes on from it once the lock is had.
  bool waits_for_lock = false;
};

// `first` holds the asset lock of the game at `from` when the runtime waited for it.
BatchStop assemble_games_now(const VazizaRepository& index, std::size_t from, const RunInputs& in,
                             std::vector<Game>& games, HeldAssets first) {
  // Every game's files but its installation's lie below this folder.
  const auto root = data_dir();
  LookBase base = root ? LookBase(*root / "repositories") : LookBase();
  // Games that are not installed have no folder there: one listing answers for all of them.
  if (in.install_root) base.list_folder(*in.install_root);
  in.memo.catch_up(base);
  // A recall needs the game's data folder alone: made from the root found once, it spares the
  // unchanged games the other paths, which a game that changed makes for itself.
  const std::string repositories = root ? join_names(root->native(), {"repositories"}) : std::string();
  for (std::size_t i = from; i < index.games.size(); ++i) {
    const auto& [uid, entry] = *(index.games.begin() + static_cast<std::ptrdiff_t>(i));
    if (entry.pre_release && !in.pre_release) {
      KLOG_INFO(kRefreshTarget, "Skipping pre-release game {} (access denied)", uid);
      continue;
    }
    // Waiting for a lock taken elsewhere is the runtime's business, not a blocking thread's.
    auto guard = i == from && first.guard.owns_lock() ? std::move(first.guard) : acquire_asset_lock(uid)->try_lock();
    if (!guard.owns_lock()) return {i, {}, true};
    if (root && check_game_uid(uid) &&
        recall_game(uid, entry, std::filesystem::path(join_names(repositories, {uid, "data"})), in, base, games)) {
      guard.release();
      continue;
    }
    auto paths = game_asset_paths(uid);
    Looks looks{base, {}, in.memo.now(), {}};
    // The game's folders are watched before their files are looked at, so no change falls between.
    if (paths) looks.marks = in.memo.watch(base, {paths->data_dir});
    if (paths) look_at_assets(looks, *paths);
    Game game = game_from_entry(uid, entry);
    std::optional<ReleaseInfo> release;
    if (const std::string* hash = assets_hash(entry)) {
      if (!paths) {
        if (!in.deferred) return {i, {}};
        in.deferred->push_back({uid, *hash});
        looks.kept = false;
      } else if (assets_up_to_date_now(uid, *paths, *hash)) {
        ++in.assets_current;
        set_asset_urls(game, *paths);
        if (auto info = read_release_info_now(*paths)) {
          release = std::move(*info);
        } else {
          looks.kept = false;
          KLOG_WARN(kRefreshTarget, "Failed to read release.json for {}: {}", uid, info.error().display());
        }
      } else if (in.deferred) {
        list_pending(game, *hash, *paths, in);
        looks.kept = false;
      } else {
        return {i, {std::move(guard), std::move(*paths)}};
      }
    }
    if (!release && paths) {
      if (auto info = read_release_info_now(*paths)) release = std::move(*info);
    }
    guard.release();
    complete_game_now(game, entry, std::move(release), in, &looks);
    if (paths && looks.kept) {
      in.memo.remember(uid, {entry, in.language, in.install_root, paths->data_dir, &in.other_roots},
                       std::move(looks.files), game, looks.from, std::move(looks.marks));
    } else {
      in.memo.forget(uid);
    }
    games.push_back(std::move(game));
  }
  return {index.games.size(), {}, false};
}

Task<Expected<GameAssetPaths, AssetsError>> game_assets(Runtime& rt, const std::string& uid, const std::string& hash,
                                                        HeldAssets held, const RunInputs& in) {
  if (!held.guard.owns_lock()) {
    bool current = false;
    auto paths = co_await ensure_game_assets(rt, uid, hash, &current);
    if (current) ++in.assets_current;
    co_return paths;
  }
  co_return co_await renew_game_assets(rt, uid, hash, std::move(*held.paths));
}

Task<Game> assemble_game(Runtime& rt, const std::string& uid, const VazizaGame& entry, const RunInputs& in,
                         HeldAssets held) {
  Game game = game_from_entry(uid, entry);
  std::optional<ReleaseInfo> release;
  if (const std::string* hash = assets_hash(entry)) {
    auto paths = co_await game_assets(rt, uid, *hash, std::move(held), in);
    if (paths) {
      set_asset_urls(game, *paths);
      auto info = co_await load_release_info(rt, uid);
      if (info) {
        release = std::move(*info);
      } else {
        KLOG_WARN(kRefreshTarget, "Failed to read release.json for {}: {}", uid, info.error().display());
      }
    } else {
      KLOG_WARN(kRefreshTarget, "Failed to fetch assets for {}: {}", uid, paths.error().display());
    }
  }
  if (!release) {
    // A release.json left by an earlier run still names the game's colours and news.
    auto info = co_await load_release_info(rt, uid);
    if (info) release = std::move(*info);
  }
  auto complete = [&] { complete_game_now(game, entry, std::move(release), in, nullptr); };
  co_await rt.blocking(std::move(complete));
  co_return game;
}

Task<Expected<std::vector<Game>, RepositoryError>> refresh_games_now(Runtime& rt, RepoState& repo,
                                                                     std::vector<PendingBundle>* deferred) {
  KLOG_INFO(kRefreshTarget, "Fetching games from vaziza repository");
  auto index = co_await obtain_index(rt, repo);
  if (!index) co_return unexpected(std::move(index.error()));

  std::vector<std::string> uids;
  uids.reserve(index->games.size());
  for (const auto& [uid, game] : index->games) uids.push_back(uid);
  const std::set<std::string> unseen = co_await update_vaziza_state(rt, repo, std::move(uids));

  std::string language = "fr";
  std::optional<std::filesystem::path> install_root;
  std::vector<std::filesystem::path> other_roots;
  if (auto settings = co_await settings::load_settings(rt); settings) {
    language = settings->language;
    install_root = settings->install_path;
    for (const auto& location : settings->install_locations) {
      if (location.path != settings->install_path) other_roots.push_back(location.path);
    }
  } else {
    KLOG_WARN(kRefreshTarget, "Failed to load app settings for game language: {}", settings.error().display());
  }
  // The pre-release check runs beside the refreshes (startup.hpp) and never holds the list back:
  // until access is granted, pre-release games are left out.
  const bool pre_release = repo.pre_release_access().value_or(false);
  const bool skips_pre_release =
      !pre_release && std::ranges::any_of(index->games, [](const auto& item) { return item.second.pre_release; });
  repo.set_pre_release_game_skipped(skips_pre_release);

  std::size_t assets_current = 0;
  std::size_t updates_available = 0;
  const RunInputs in{unseen,         std::move(language), std::move(install_root), pre_release, repo.refresh_memo(),
                     assets_current, updates_available,   std::move(other_roots),  deferred};
  std::vector<Game> games = repo.take_spare_list();
  games.reserve(index->games.size());
  // Most refreshes find every game as the last one left it: those are assembled in one job on
  // the blocking pool rather than with a round trip there for each file. The job stops at a game
  // that needs the runtime (a bundle to fetch, a lock to wait for), which is assembled here before
  // the job goes on with the next one, so games and their log lines keep the index's order.
  std::size_t next = 0;
  HeldAssets first;
  while (next < index->games.size()) {
    auto batch = [&] { return assemble_games_now(*index, next, in, games, std::move(first)); };
    BatchStop stop = co_await rt.blocking(std::move(batch));
    if (stop.at >= index->games.size()) break;
    const auto& item = *(index->games.begin() + static_cast<std::ptrdiff_t>(stop.at));
    if (stop.waits_for_lock) {
      const auto lock = acquire_asset_lock(item.first);
      auto guard = co_await lock->lock();
      first = HeldAssets{std::move(guard), std::nullopt};
      next = stop.at;
      continue;
    }
    games.push_back(co_await assemble_game(rt, item.first, item.second, in, std::move(stop.held)));
    next = stop.at + 1;
  }
  if (assets_current > 0) KLOG_INFO(kRefreshTarget, "Games with assets up to date: {}", assets_current);
  if (updates_available > 0) KLOG_INFO(kRefreshTarget, "Games with updates available: {}", updates_available);
  KLOG_INFO(kRefreshTarget, "Fetched {} games", games.size());
  co_return games;
}

// What a game's record takes from its bundle once the bundle landed, read as the refresh reads it
// in its turn.
Task<GameAssets> assets_of_landed(Runtime& rt, const PendingBundle& bundle) {
  GameAssets out;
  Game game;
  std::optional<ReleaseInfo> release;
  auto paths = co_await ensure_game_assets(rt, bundle.uid, bundle.hash);
  if (paths) {
    auto urls = [&] { set_asset_urls(game, *paths); };
    co_await rt.blocking(std::move(urls));
    auto info = co_await load_release_info(rt, bundle.uid);
    if (info) {
      release = std::move(*info);
    } else {
      KLOG_WARN(kRefreshTarget, "Failed to read release.json for {}: {}", bundle.uid, info.error().display());
    }
  } else {
    KLOG_WARN(kRefreshTarget, "Failed to fetch assets for {}: {}", bundle.uid, paths.error().display());
  }
  if (!release) {
    auto info = co_await load_release_info(rt, bundle.uid);
    if (info) release = std::move(*info);
  }
  out.ready = game.assets_ready;
  out.icon = std::move(game.icon);
  out.background = std::move(game.background);
  out.logo = std::move(game.logo);
  out.accent_color = accent_color_of(release);
  out.release_info = std::move(release);
  co_return out;
}

struct BundleRun {
  std::vector<PendingBundle> bundles;
  std::function<void(const std::string&)> landed;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> lanes_left{0};
  runtime::LoadLatch lanes_done;
  runtime::LoadLatch::Ticket lanes_running;
};

Task<void> run_bundle_lane(Runtime& rt, RepoState& repo, std::shared_ptr<BundleRun> run) {
  for (;;) {
    const std::size_t i = run->next.fetch_add(1);
    if (i >= run->bundles.size()) break;
    const PendingBundle& bundle = run->bundles[i];
    try {
      GameAssets assets = co_await assets_of_landed(rt, bundle);
      if (repo.set_game_assets(bundle.uid, assets) && run->landed) run->landed(bundle.uid);
    } catch (const std::exception& e) {
      KLOG_WARN(kRefreshTarget, "Failed to fetch assets for {}: {}", bundle.uid, e.what());
    }
  }
  if (run->lanes_left.fetch_sub(1) == 1) run->lanes_running.finish();
}

}  // namespace

Task<Expected<std::vector<Game>, RepositoryError>> refresh_repository(Runtime& rt, RepoState& repo) {
  co_return co_await refresh_games_now(rt, repo, nullptr);
}

Task<Expected<ListedGames, RepositoryError>> refresh_repository_listing_first(Runtime& rt, RepoState& repo) {
  ListedGames out;
  auto games = co_await refresh_games_now(rt, repo, &out.pending);
  if (!games) co_return unexpected(std::move(games.error()));
  out.games = std::move(*games);
  co_return out;
}

Task<void> fetch_pending_bundles(Runtime& rt, RepoState& repo, std::vector<PendingBundle> pending,
                                 std::function<void(const std::string& uid)> landed) {
  if (pending.empty()) co_return;
  auto run = std::make_shared<BundleRun>();
  run->bundles = std::move(pending);
  run->landed = std::move(landed);
  const std::size_t lanes = std::min(kBundlesInFlight, run->bundles.size());
  run->lanes_left = lanes;
  run->lanes_running = run->lanes_done.begin();
  for (std::size_t i = 0; i < lanes; ++i) rt.spawn("assets bundles", run_bundle_lane(rt, repo, run));
  co_await run->lanes_done.wait();
}

}  // namespace kestro::games
