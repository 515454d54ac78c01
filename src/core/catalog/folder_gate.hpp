#pragma once

// The gate every write or removal in a game's folder passes: a download, a repair or a resumed
// download writing a game into a folder, a repair of some of its files, a move taking it to another
// folder, an uninstall removing it, the settling of a move cut off, and a launch rewriting the
// game's descriptor. Checking a folder by its path and touching it by its path again later leaves
// room for two things: another game taking the same folder in between (two installs started
// together), and the folder being replaced meanwhile (renamed away, a link put in its place), so
// that the work lands somewhere else. The gate closes both:
//   - it claims the folder for the game, under one lock, together with the check that it may have
//     it, and holds the claim for as long as the work runs: every game that works in a folder now
//     or has stored it as its install folder (installed or not) counts, so no second game gets it;
//   - it confirms that the folder's own records name this game, or no game at all;
//   - it opens the folder once, from the file-system root down, following no link, and the work
//     then places, removes and renames inside it relative to that open folder (fd(), or io() for
//     the calls that take only paths), so a folder replaced meanwhile is never written through.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch/rejection.hpp"
#include "core/settings/settings.hpp"
#include "core/util/expected.hpp"
#include "core/util/folder_fd.hpp"

namespace kestro::catalog {

class RepoState;

// What the work does in the folder it passes the gate with.
enum class FolderWork {
  // Writes the game into the folder, made when missing (a download, a repair, a resume): the folder
  // must be free for the game (install_target_refusal).
  Install,
  // Makes the folder the game's new one (a move's destination): as Install, but the work refuses
  // a folder that is there already, so the gate does not look through one for other games'.
  MoveInto,
  // Works in the game's own folder: rewrites a file of it (a launch's descriptor), or removes what
  // it placed (an uninstall). The folder must be this game's: no other game holds it or is named by
  // its records. (A repair writes the game's files as a download does: Install.)
  OwnFolder,
  // Takes the game's own folder away (a move's source): as OwnFolder, and no folder another game
  // holds lies inside it, which the move would carry off.
  MoveAway,
  // Settles a move that was cut off, in the folders its record names: settling removes only what
  // the record proves the move made, so no folder is refused but one that another game's work
  // claims now (the folder itself, one inside it or one holding it).
  Settle,
};

// A game folder claimed for one game's work. Dropping it ends the claim (and closes the folder);
// it must not outlive the state it was claimed with.
class GameFolder {
 public:
  GameFolder(const GameFolder&) = delete;
  GameFolder& operator=(const GameFolder&) = delete;
  ~GameFolder();

  const std::string& game_uid() const noexcept { return game_uid_; }
  // The folder as the install guard resolved it: for messages, the log and the records.
  const std::filesystem::path& path() const noexcept { return path_; }

  // Opens the folder, from the file-system root down without following a link (a folder on the way
  // that became a link fails with ELOOP). With `make`, missing folders on the way and the folder
  // itself are made (made() tells whether the folder itself was). Then its version record must
  // name this game or none: one naming another game fails with EEXIST (other_game() names it). A
  // second call does nothing. Answers the errno of a failure.
  Expected<void, int> open(bool make);
  bool opened() const noexcept { return static_cast<bool>(fd_); }
  bool made() const noexcept { return made_; }
  // The uid another game's record names, after open() failed with EEXIST.
  const std::string& other_game() const noexcept { return other_game_; }
  // The refusal of the work after open() failed with EEXIST (its records came to name another game
  // after the claim looked): the one the claim gives a folder whose records name another game, with
  // its code.
  dispatch::Rejection other_game_refusal() const;

  // Once open: the open folder, a path that reaches it whatever became of its name (valid while
  // this lives), and its identity.
  int fd() const noexcept { return fd_.get(); }
  std::filesystem::path io() const { return util::fd_path(fd_.get()); }
  util::FileId id() const noexcept { return id_; }

  // The folder holding this one, opened from the root without following a link (made when missing
  // with `make`); and this folder's name in it. For renaming the folder or removing it once empty.
  Expected<util::UniqueFd, int> open_parent(bool make) const;
  std::string name() const { return path_.filename().native(); }
  // Whether the name in the open parent `parent` is still this open folder (not replaced, not a
  // link): asked right before the folder itself is renamed or removed.
  bool is_at(int parent) const;

 private:
  friend class FolderGate;
  // What the claim was made for, which its refusals tell.
  struct Asked {
    const RepoState* state;
    FolderWork work;
    const dispatch::RefusalCode* not_game_folder;
    std::string shown;
  };
  GameFolder(class FolderGate& gate, std::uint64_t claim, std::string game_uid, std::filesystem::path path, Asked asked)
      : gate_(gate), claim_(claim), game_uid_(std::move(game_uid)), path_(std::move(path)), asked_(std::move(asked)) {}

  FolderGate& gate_;
  std::uint64_t claim_;
  std::string game_uid_;
  std::filesystem::path path_;
  Asked asked_;
  util::UniqueFd fd_;
  util::FileId id_;
  bool made_ = false;
  std::string other_game_;
};

// The codes a caller's refusals carry where the gate's own checks say no.
struct GateCodes {
  // The folder is another game's, or its records name another game (OwnFolder, MoveAway).
  const dispatch::RefusalCode& not_game_folder;
};

class FolderGate {
 public:
  // Claims `resolved` (the folder as the install guard resolved it; `shown` as the caller names
  // it) for `game_uid`'s `work`, or answers why the game may not have it:
  //   Install    the refusals of install_target_refusal, checked against the folders the listed
  //              games hold and those claimed for other games now; and a folder holding, at any
  //              depth, a folder whose records name another game (FOLDER_HOLDS_GAME);
  //   MoveInto   the refusals of install_target_refusal, as for Install;
  //   OwnFolder  another game holds the folder or its records name another game
  //              (codes.not_game_folder: "{shown} is the folder of {game}");
  //   MoveAway   the same (codes.not_game_folder), or a folder another game holds lies inside it
  //              (FOLDER_HOLDS_GAME);
  //   Settle     another game's work claims the folder, one inside it or one holding it
  //              (codes.not_game_folder).
  // The check and the claim are made under one lock. The folder is not opened yet (open()).
  // Before the games' stored records are read at start nothing but Settle is claimed
  // (codes.not_game_folder): the games' stored folders are what the checks go by
  // (load_settings_for_folder_work waits for them).
  // Looks at the disk; run it on the blocking pool.
  Expected<std::unique_ptr<GameFolder>, dispatch::Rejection> claim(
      const RepoState& state, const settings::Settings& settings, std::string_view game_uid,
      const std::filesystem::path& resolved, std::string_view shown, FolderWork work, const GateCodes& codes);

  // The folders claimed now, whatever the work: no export may be written into one.
  std::vector<std::filesystem::path> claimed_folders() const;

 private:
  friend class GameFolder;
  // Takes only the gate's own lock, which no other lock is taken under: a claim may end anywhere.
  void release(std::uint64_t claim);

  struct Claim {
    std::uint64_t id;
    std::string game_uid;
    std::filesystem::path folder;
  };
  mutable std::mutex mu_;
  std::uint64_t next_ = 1;
  std::vector<Claim> claims_;
};

// The first folder below the open folder `fd` (not `fd` itself), at any depth and never through a
// link, whose version record names a game other than `game_uid`, or that holds a hash file but no
// record naming a game: its path relative to `fd` and the uid named (empty when none is). None
// when there is none, or the walk could not be made.
struct RecordsBelow {
  std::string relative;
  std::string game_uid;
};
std::optional<RecordsBelow> foreign_records_below(int fd, std::string_view game_uid);

}  // namespace kestro::catalog
