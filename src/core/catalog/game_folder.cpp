/*
 * Tells whether a folder is a game's install folder, and which game it holds. The evidence is the
 * version record inside it, the presence of install records, and the install path stored for the
 * game. The folder checks come in two forms: one starts from a path, the other from an open
 * descriptor and so stays with that folder even if it is renamed. Nothing is cached, so each
 * answer holds only for the moment of the call.
 */
#include "core/catalog/game_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/catalog/repo_state.hpp"
#include "core/json/json.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/settings/install_guard.hpp"
#include "core/util/env.hpp"
#include "core/util/folder_fd.hpp"

namespace kestro::catalog {

namespace {

// A version record takes far less; a larger file is no record of ours.
constexpr std::uint64_t kVersionRecordMaxBytes = 1 << 20;

// The one member of the version record read here; the others are the game files'.
struct InstalledGame {
  std::optional<std::string> game_uid;
};
constexpr auto json_record(const InstalledGame*) {
  using R = InstalledGame;
  return json::record<R>("InstalledGame", json::field(kInstalledGameKey, &R::game_uid));
}

// The game a version record's text names, if any.
std::optional<std::string> game_named_in(std::string_view text) {
  auto parsed = json::parse<InstalledGame>(text);
  // An empty uid counts as none, so a caller that gets a value can compare it with a game's uid
  // directly.
  if (!parsed || !parsed->game_uid || parsed->game_uid->empty()) return std::nullopt;
  return std::move(parsed->game_uid);
}

}  // namespace

std::optional<std::string> installed_game_uid(const std::filesystem::path& folder) {
  const auto record = folder / kVersionRecordName;
  struct stat st {};
  if (::lstat(record.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = persist::read_file_if_exists(record, kVersionRecordMaxBytes);
  // Two different misses end here: the read failed, or the file went away after the lstat above.
  if (!text || !*text) return std::nullopt;
  return game_named_in(**text);
}

std::optional<std::string> installed_game_uid_at(int fd) {
  const util::UniqueFd file(::openat(fd, std::string(kVersionRecordName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // Type and size are asked of the opened file, not of its name, so they describe the same file
  // that is read below.
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kVersionRecordMaxBytes) {
    return std::nullopt;
  }
  // Read through the open file: the path /proc/self/fd/N reaches it whatever its name leads to.
  auto text = persist::read_file_if_exists(util::fd_path(file.get()), kVersionRecordMaxBytes);
  if (!text || !*text) return std::nullopt;
  return game_named_in(**text);
}

bool holds_install_records(const std::filesystem::path& folder) {
  // One record is enough: a folder with only the version record counts.
  for (const auto name : settings::kInstallRecordNames) {
    struct stat st {};
    if (::lstat((folder / name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

bool holds_regular_file(int dir, std::string_view name) {
  struct stat st {};
  return ::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool holds_install_records_at(int fd) {
  return std::ranges::any_of(settings::kInstallRecordNames, [fd](auto name) { return holds_regular_file(fd, name); });
}

// An absent file is a success holding an empty optional; a failed path, read or parse is an error.
Expected<std::optional<GameSettings>, RepositoryError> read_game_settings_file(std::string_view game_uid) {
  auto file = game_settings_path(game_uid);
  if (!file) return unexpected(std::move(file.error()));
  auto text = persist::read_file_if_exists(*file, kGameSettingsMaxBytes);
  if (!text) return unexpected(RepositoryError(std::move(text.error())));
  if (!*text) return std::optional<GameSettings>{};
  auto stored = json::parse<GameSettings>(**text);
  if (!stored) return unexpected(RepositoryError(std::move(stored.error())));
  return std::optional<GameSettings>(std::move(*stored));
}

std::string stored_install_path(const RepoState& state, std::string_view game_uid) {
  // A listed game's path is final even when blank; the settings file is not consulted then.
  if (auto game = state.find(game_uid)) return std::string(util::trim_unicode(game->settings.install_path));
  auto stored = read_game_settings_file(game_uid);
  if (!stored || !*stored) return {};
  return std::string(util::trim_unicode((*stored)->install_path));
}

Expected<void, util::IoError> check_game_folder(const std::filesystem::path& resolved, std::string_view stored) {
  // A relative stored path fixes no one folder, so it is skipped. Here, as after a failed resolve
  // or a mismatch, the records still decide.
  if (!stored.empty() && std::filesystem::path(stored).is_absolute()) {
    if (auto real = settings::resolve_path(stored); real && *real == resolved) return {};
  }
  // Records of any game pass: the uid they name is not compared here.
  if (holds_install_records(resolved)) return {};
  return unexpected(invalid_input(
      "Not a game's install folder: it is not the game's install path and holds no .hashes.json or .version.json"));
}

}  // namespace kestro::catalog
