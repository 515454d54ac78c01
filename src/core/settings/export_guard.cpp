#include "core/settings/export_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/persist/atomic_file.hpp"
#include "core/settings/app_dirs.hpp"
#include "core/settings/install_guard.hpp"
#include "core/util/utf8.hpp"

namespace kestro::settings {

namespace {

namespace fs = std::filesystem;

// How a folder on the way is opened: for its path only (enough to look at it, to open and make
// names in it and to write into it), following a link as the system does.
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::string shown(const fs::path& path) { return util::to_valid_utf8(path.native()); }

// The names of a path after its root, "." and empty ones left out, ".." kept: each is one step
// from the folder the steps before it reached, as the system takes them.
std::vector<std::string> steps_of(const fs::path& path) {
  std::vector<std::string> steps;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    steps.push_back(part.native());
  }
  return steps;
}

// How far a path of the launcher's leads today: the place itself (nothing missing), or the
// deepest folder on its way that exists and the names below it that do not (yet).
struct Reach {
  util::FileId at;
  std::vector<std::string> missing;
};

std::optional<Reach> reach_of(const fs::path& path) {
  util::UniqueFd at(::open("/", kStepFlags));
  if (!at) return std::nullopt;
  const std::vector<std::string> steps = steps_of(path);
  std::size_t reached = 0;
  for (; reached < steps.size(); ++reached) {
    util::UniqueFd next(::openat(at.get(), steps[reached].c_str(), O_PATH | O_CLOEXEC));
    if (!next) break;
    at = std::move(next);
  }
  auto id = util::file_id_of(at.get());
  if (!id) return std::nullopt;
  return Reach{*id, {steps.begin() + static_cast<std::ptrdiff_t>(reached), steps.end()}};
}

// One place of the launcher's, as far as it reaches: a folder whose whole content is its own, or
// one file it keeps in a folder it shares (and that folder, for the file's own entry).
struct Place {
  fs::path named;  // what a refusal names: the folder, or the folder holding the file
  bool folder = true;
  Reach self;
  std::optional<Reach> holder;  // a file's folder
  std::string file_name;
};

// A place given relative to the working folder is the folder of that name there, as the stores
// and the log reach it.
std::optional<fs::path> absolute_place(const fs::path& place) {
  std::error_code ec;
  fs::path absolute = fs::absolute(place, ec);
  if (ec) return std::nullopt;
  return absolute;
}

std::vector<Place> places_now() {
  std::vector<Place> places;
  const LauncherPlaces own = launcher_places();
  for (const auto& named : own.folders) {
    const auto folder = absolute_place(named);
    if (!folder) continue;
    if (auto self = reach_of(*folder)) places.push_back({*folder, true, std::move(*self), std::nullopt, {}});
  }
  for (const auto& named : own.files) {
    const auto file = absolute_place(named);
    if (!file || !file->has_filename()) continue;
    auto self = reach_of(*file);
    if (!self) continue;
    places.push_back(
        {file->parent_path(), false, std::move(*self), reach_of(file->parent_path()), file->filename().native()});
  }
  return places;
}

// A game folder a source gives, as far as it reaches now: one that is there is told by its
// identity; one not made yet (a move's destination while its copy is made beside it, a stored
// folder gone) by its deepest folder there and the first name missing below it, where it would be
// made.
struct KnownGameFolder {
  fs::path path;
  Reach reach;
};

struct GameFolderSources {
  std::mutex mu;
  std::vector<std::shared_ptr<const GameFoldersSource>> sources;
};

GameFolderSources& game_folder_sources() {
  static GameFolderSources registry;
  return registry;
}

std::vector<KnownGameFolder> game_folders_now() {
  auto& registry = game_folder_sources();
  std::vector<std::shared_ptr<const GameFoldersSource>> sources;
  {
    std::lock_guard lock(registry.mu);
    sources = registry.sources;
  }
  // Asked outside the lock: a source reads the catalogue's own locked state.
  std::vector<std::shared_ptr<const GameFoldersSource>> gone;
  std::vector<KnownGameFolder> known;
  for (const auto& source : sources) {
    const auto folders = (*source)();
    if (!folders) {
      gone.push_back(source);
      continue;
    }
    for (const auto& folder : *folders) {
      if (!folder.is_absolute()) continue;
      if (auto reach = reach_of(folder)) known.push_back({folder, std::move(*reach)});
    }
  }
  if (!gone.empty()) {
    std::lock_guard lock(registry.mu);
    std::erase_if(registry.sources,
                  [&gone](const auto& source) { return std::ranges::find(gone, source) != gone.end(); });
  }
  return known;
}

util::IoError io_error(int code, std::string_view step, const fs::path& where) {
  return util::IoError::with_kind(code, fmt::format("{} {}: {}", step, shown(where), util::os_error_text(code)));
}

// What an export to `destination` may not do in the open folder `folder`: write the file `name`
// (`made` false) or make the folder `name` on its way (`made` true). None when it may.
class Checker {
 public:
  explicit Checker(const fs::path& destination)
      : destination_(destination), places_(places_now()), games_(game_folders_now()) {}

  Expected<std::optional<dispatch::Rejection>, util::IoError> refusal(int folder, const std::string& name, bool made) {
    const auto id = util::file_id_of(folder);
    if (!id) return unexpected(io_error(errno, "cannot look at the folder of", destination_));
    // The folder and every folder above it, up to the root, each reached through ".." of the one
    // below as the system sees it; up to a folder this export found clear already with all above
    // it, so that making N nested folders looks at each folder once, not N times.
    std::optional<fs::path> game;
    std::vector<util::FileId> walked;
    util::UniqueFd level(::openat(folder, ".", kStepFlags));
    for (util::FileId current = *id; !clear_.contains(key(current));) {
      if (!level) return unexpected(io_error(errno, "cannot look at the folders above", destination_));
      for (const auto& place : places_) {
        if (place.folder && place.self.missing.empty() && place.self.at == current) return launcher(place);
      }
      if (!game) game = known_game(current);
      if (!game && holds_install_record(level.get(), {})) game = real_path(level.get());
      walked.push_back(current);
      util::UniqueFd up(::openat(level.get(), "..", kStepFlags));
      const auto above = up ? util::file_id_of(up.get()) : std::nullopt;
      if (!above) return unexpected(io_error(errno, "cannot look at the folders above", destination_));
      if (*above == current) break;  // the root is its own parent
      current = *above;
      level = std::move(up);
    }
    if (!game) {
      for (const auto& folder_id : walked) clear_.insert(key(folder_id));
    }
    // The name itself: where a place not made yet would be made, the entry of a file of the
    // launcher's, or what a place is (the same file under another name, a folder of its own).
    struct stat st {};
    const bool there = !made && ::fstatat(folder, name.c_str(), &st, 0) == 0;
    for (const auto& place : places_) {
      const bool first_missing = !place.self.missing.empty() && place.self.at == *id && place.self.missing[0] == name;
      const bool same_entry = !place.folder && place.holder && place.holder->missing.empty() &&
                              place.holder->at == *id && place.file_name == name;
      const bool same_place = there && place.self.missing.empty() && place.self.at == util::file_id(st);
      if (first_missing || same_entry || same_place) return launcher(place);
    }
    // Where a game's folder not made yet would be made: an export there would stand in the way of
    // the game's own folder (a move's last rename, a download's install), or be taken in with it.
    if (!game) game = missing_game_at(*id, name);
    // A game's folder named as the file itself.
    if (!game && there && S_ISDIR(st.st_mode)) {
      game = known_game(util::file_id(st));
      if (!game && holds_install_record(folder, name)) {
        if (util::UniqueFd named(::openat(folder, name.c_str(), kStepFlags)); named) game = real_path(named.get());
      }
    }
    if (game) return dispatch::refusal<dispatch::codes::kExportIntoGameFolder>(shown(destination_), shown(*game));
    return std::nullopt;
  }

 private:
  using Key = std::pair<dev_t, ino_t>;
  static Key key(const util::FileId& id) { return {id.dev, id.ino}; }

  std::optional<dispatch::Rejection> launcher(const Place& place) const {
    return dispatch::refusal<dispatch::codes::kExportIntoLauncherFolder>(shown(destination_), shown(place.named));
  }
  // A folder the catalogue knows as a game's (one a first download fills, which has no records yet).
  std::optional<fs::path> known_game(const util::FileId& id) const {
    for (const auto& known : games_) {
      if (known.reach.missing.empty() && known.reach.at == id) return known.path;
    }
    return std::nullopt;
  }
  // A game folder not made yet whose way leads through the name `name` in the folder `id`.
  std::optional<fs::path> missing_game_at(const util::FileId& id, const std::string& name) const {
    for (const auto& known : games_) {
      if (!known.reach.missing.empty() && known.reach.at == id && known.reach.missing[0] == name) return known.path;
    }
    return std::nullopt;
  }
  // Where an open folder is, for a refusal's text.
  static fs::path real_path(int fd) {
    std::error_code ec;
    fs::path path = fs::read_symlink(util::fd_path(fd), ec);
    return ec ? fs::path() : path;
  }

  const fs::path& destination_;
  std::vector<Place> places_;
  std::vector<KnownGameFolder> games_;
  std::set<Key> clear_;  // folders that are no place of the launcher's nor a game's, nor any above
};

// Why the way to an export's folder stops: a refusal, or what the system met on it.
using FolderError = std::variant<dispatch::Rejection, util::IoError>;

// Opens the folder `folder` as the system follows it, one name at a time; with `make`, a missing
// folder is made once the checker has let it be made where it is.
Expected<util::UniqueFd, FolderError> open_folder(const fs::path& folder, bool make, Checker& checker) {
  util::UniqueFd at(::open("/", kStepFlags));
  if (!at) return unexpected(io_error(errno, "cannot create a file in", folder));
  for (const std::string& step : steps_of(folder)) {
    util::UniqueFd next(::openat(at.get(), step.c_str(), kStepFlags));
    if (!next && errno == ENOENT && step != "..") {
      // A folder missing where the export may not go is refused as such, made or not.
      auto refused = checker.refusal(at.get(), step, true);
      if (!refused) return unexpected(std::move(refused.error()));
      if (*refused) return unexpected(std::move(**refused));
      if (!make) return unexpected(io_error(ENOENT, "cannot create a file in", folder));
      if (::mkdirat(at.get(), step.c_str(), 0777) != 0 && errno != EEXIST)
        return unexpected(util::IoError::from_errno(errno));
      next.reset(::openat(at.get(), step.c_str(), kStepFlags));
    }
    if (!next) return unexpected(io_error(errno, "cannot create a file in", folder));
    at = std::move(next);
  }
  return at;
}

}  // namespace

void add_game_folders_source(GameFoldersSource source) {
  auto& registry = game_folder_sources();
  std::lock_guard lock(registry.mu);
  registry.sources.push_back(std::make_shared<const GameFoldersSource>(std::move(source)));
}

dispatch::Rejection export_rejection(const ExportError& error, std::string_view opening) {
  if (const auto* refused = std::get_if<dispatch::Rejection>(&error)) return *refused;
  const auto& failed = std::get<ExportFailure>(error);
  return dispatch::os_error_refusal(dispatch::codes::kExportFailed, fmt::format("{}{}", opening, failed.error.text()),
                                    failed.error.os_code(), shown(failed.path));
}

Expected<ExportTarget, ExportError> open_export_target(const fs::path& destination,
                                                       const ExportTargetOptions& options) {
  // What stopped the export before anything was written, at the destination as given.
  const auto stopped = [&destination](FolderError why) -> ExportError {
    if (auto* refused = std::get_if<dispatch::Rejection>(&why)) return std::move(*refused);
    return ExportFailure{std::get<util::IoError>(std::move(why)), destination};
  };
  if (destination.native().find('\0') != std::string::npos) {
    return unexpected(stopped(util::IoError::with_kind(EINVAL, "Export path contains a NUL character")));
  }
  if (!destination.is_absolute()) {
    return unexpected(stopped(
        util::IoError::with_kind(EINVAL, fmt::format("Export path is not absolute: '{}'", shown(destination)))));
  }
  Checker checker(destination);
  auto folder = open_folder(destination.parent_path(), options.make_folders, checker);
  if (!folder) return unexpected(stopped(std::move(folder.error())));
  ExportTarget target;
  target.folder_ = std::move(*folder);
  target.name_ = destination.filename().native();
  target.path_ = destination;
  // A destination that is an existing folder: the file goes inside it under the export's own name,
  // when it has one.
  if (!options.name_in_folder.empty()) {
    const char* named = target.name_.empty() ? "." : target.name_.c_str();
    if (util::UniqueFd inside(::openat(target.folder_.get(), named, kStepFlags)); inside) {
      target.folder_ = std::move(inside);
      target.name_ = options.name_in_folder;
      target.path_ = destination / options.name_in_folder;
    }
  }
  auto refused = checker.refusal(target.folder_.get(), target.name_, false);
  if (!refused) return unexpected(stopped(std::move(refused.error())));
  if (*refused) return unexpected(stopped(std::move(**refused)));
  return target;
}

Expected<void, ExportFailure> ExportTarget::write(std::string_view bytes) const {
  struct stat st {};
  const bool names_folder = name_.empty() || name_ == "." || name_ == "..";
  if (names_folder || (::fstatat(folder_.get(), name_.c_str(), &st, 0) == 0 && !S_ISREG(st.st_mode))) {
    // Its kind says what stands at the name, for the page to tell the player.
    const int kind = names_folder || S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
    return unexpected(ExportFailure{
        util::IoError::with_kind(kind, fmt::format("Export target is not a regular file: {}", shown(path_))), path_});
  }
  if (auto written = persist::write_file_atomic_at(folder_.get(), name_, bytes, path_, {.name_the_step = true});
      !written) {
    return unexpected(ExportFailure{std::move(written.error()), path_});
  }
  return {};
}

}  // namespace kestro::settings
