#include "core/catalog/folder_gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/catalog/game_folder.hpp"
#include "core/catalog/install_target.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/settings/install_guard.hpp"
#include "core/util/folder_walk.hpp"

namespace kestro::catalog {

namespace {

namespace fs = std::filesystem;

std::string name_of(const OtherGames& others, std::string_view game_uid) {
  for (const auto& [uid, name] : others.names) {
    if (uid == game_uid) return name;
  }
  return std::string(game_uid);
}

// The folder is another game's: one the others hold, or one whose records name another game.
std::optional<std::string> other_owner(const OtherGames& others, std::string_view game_uid, const fs::path& resolved) {
  for (const auto& other : others.folders) {
    if (other.folder == resolved) return other.game_name;
  }
  if (auto named = installed_game_uid(resolved); named && *named != game_uid) return name_of(others, *named);
  return std::nullopt;
}

// The refusal of a folder that is another game's (`owner`, by name): in the words of one game per
// folder for work that writes a game into it, else with the caller's code for its own folder.
dispatch::Rejection folder_of_another_game(FolderWork work, const dispatch::RefusalCode& not_game_folder,
                                           std::string_view shown, std::string_view owner) {
  if (work == FolderWork::Install || work == FolderWork::MoveInto) {
    return dispatch::refusal<dispatch::codes::kFolderOfAnotherGame>(shown, owner);
  }
  return dispatch::refusal(not_game_folder, fmt::format("{} is the folder of {}", shown, owner));
}

}  // namespace

std::optional<RecordsBelow> foreign_records_below(int fd, std::string_view game_uid) {
  const int top = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (top < 0) return std::nullopt;
  util::FolderStack stack;
  if (!stack.push(util::UniqueFd(top))) return std::nullopt;
  std::optional<RecordsBelow> found;
  auto visit = [&](const std::string& name, const struct stat& st) -> Expected<bool, util::IoError> {
    if (!S_ISDIR(st.st_mode)) return true;
    if (auto entered = stack.enter(name); !entered) return true;  // gone or unreadable: passed over
    if (!holds_install_records_at(stack.fd())) return true;
    auto named = installed_game_uid_at(stack.fd());
    if (named && *named == game_uid) return true;
    found = RecordsBelow{stack.relative(), named.value_or(std::string())};
    return false;
  };
  auto left = [](const std::string&) -> Expected<bool, util::IoError> { return true; };
  (void)util::walk_stack(stack, visit, left);
  return found;
}

GameFolder::~GameFolder() { gate_.release(claim_); }

dispatch::Rejection GameFolder::other_game_refusal() const {
  return folder_of_another_game(asked_.work, *asked_.not_game_folder, asked_.shown,
                                asked_.state->game_name(other_game_));
}

Expected<void, int> GameFolder::open(bool make) {
  if (fd_) return {};
  auto folder = util::open_folder_without_links(path_, make, &made_);
  if (!folder) return unexpected(folder.error());
  struct stat st {};
  if (::fstat(folder->get(), &st) != 0) return unexpected(errno);
  if (auto named = installed_game_uid_at(folder->get()); named && *named != game_uid_) {
    other_game_ = *named;
    return unexpected(EEXIST);
  }
  id_ = util::file_id(st);
  fd_ = std::move(*folder);
  return {};
}

Expected<util::UniqueFd, int> GameFolder::open_parent(bool make) const {
  return util::open_folder_without_links(path_.parent_path(), make);
}

bool GameFolder::is_at(int parent) const {
  struct stat st {};
  if (!fd_ || ::fstatat(parent, name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode) && util::file_id(st) == id_;
}

Expected<std::unique_ptr<GameFolder>, dispatch::Rejection> FolderGate::claim(
    const RepoState& state, const settings::Settings& settings, std::string_view game_uid, const fs::path& resolved,
    std::string_view shown, FolderWork work, const GateCodes& codes) {
  namespace c = dispatch::codes;
  if (work != FolderWork::Settle && state.stored_records_pending()) {
    return unexpected(dispatch::refusal(
        codes.not_game_folder, fmt::format("Cannot work in {} before the games' stored records are read", shown)));
  }
  // A folder that is no game's yet may hold a copy of another game's folder deep inside, which
  // only its records tell. Looked for before the lock: whatever the launcher itself places into a
  // folder inside this one meanwhile is another claim, which the check under the lock sees.
  std::optional<RecordsBelow> below;
  if (work == FolderWork::Install) {
    if (auto folder = util::open_folder_without_links(resolved, false);
        folder && !holds_install_records_at(folder->get())) {
      below = foreign_records_below(folder->get(), game_uid);
    }
  }

  // The listed games' folders are read before the lock too: it stays a lock of its own, which
  // the use checks' locks are never taken under. A game that stores its folder after this read
  // holds a claim on it from before it stored it until its work ends, which is read below.
  OtherGames others = work == FolderWork::Settle ? OtherGames{} : other_games(state, game_uid);

  std::lock_guard lock(mu_);
  for (const auto& claim : claims_) {
    if (claim.game_uid == game_uid) continue;
    others.folders.push_back(HeldFolder{claim.game_uid, name_of(others, claim.game_uid), claim.folder});
  }
  switch (work) {
    case FolderWork::Settle:
      for (const auto& other : others.folders) {
        if (settings::is_within(other.folder, resolved) || settings::is_within(resolved, other.folder)) {
          return unexpected(
              dispatch::refusal(codes.not_game_folder, fmt::format("{} is in use by {}", shown, other.game_name)));
        }
      }
      break;
    case FolderWork::Install:
    case FolderWork::MoveInto:
      if (auto refused = install_target_refusal(others, settings, game_uid, resolved, shown)) {
        return unexpected(std::move(*refused));
      }
      if (below) {
        const std::string owner =
            below->game_uid.empty() ? (resolved / below->relative).native() : name_of(others, below->game_uid);
        return unexpected(dispatch::refusal<c::kFolderHoldsGame>(shown, owner));
      }
      break;
    case FolderWork::OwnFolder:
    case FolderWork::MoveAway:
      if (auto owner = other_owner(others, game_uid, resolved)) {
        return unexpected(folder_of_another_game(work, codes.not_game_folder, shown, *owner));
      }
      if (work == FolderWork::MoveAway) {
        for (const auto& other : others.folders) {
          if (settings::is_within(other.folder, resolved)) {
            return unexpected(dispatch::refusal<c::kFolderHoldsGame>(shown, other.game_name));
          }
        }
      }
      break;
  }
  const std::uint64_t id = next_++;
  claims_.push_back(Claim{id, std::string(game_uid), resolved});
  return std::unique_ptr<GameFolder>(new GameFolder(*this, id, std::string(game_uid), resolved,
                                                    {&state, work, &codes.not_game_folder, std::string(shown)}));
}

std::vector<fs::path> FolderGate::claimed_folders() const {
  std::lock_guard lock(mu_);
  std::vector<fs::path> folders;
  folders.reserve(claims_.size());
  for (const auto& claim : claims_) folders.push_back(claim.folder);
  return folders;
}

void FolderGate::release(std::uint64_t claim) {
  std::lock_guard lock(mu_);
  std::erase_if(claims_, [claim](const Claim& held) { return held.id == claim; });
}

}  // namespace kestro::catalog
