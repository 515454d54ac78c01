#pragma once

// The repairer: fetches the listed content of damaged or missing files of an install folder again,
// one file after another, by hash from the content repository. Each object is streamed into a
// temporary file beside its destination, hashed as it arrives, and renamed over the damaged file
// only once its digest matches: a repair that fails or is cancelled leaves the file as it was
// found. Up to five attempts per file, with the download pipeline's growing waits between them.
//
// A run is registered per game in the RepairRegistry while it works, so the commands can read its
// figures and cancel it. One repair per game at a time, and never beside a download of that game
// (claim_repair; the download start asks the same registry).
//
// Events: repair-progress at the start of each file, before each wait between attempts, and once
// at the end; repair-complete once at the end of a run that was not cancelled. A cancel ends the
// run with "Repair cancelled" wherever it is seen.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/gamefiles/download_manager.hpp"
#include "core/gamefiles/game_updater.hpp"
#include "core/gamefiles/progress.hpp"
#include "core/gamefiles/run_registry.hpp"
#include "core/gamefiles/verifier.hpp"
#include "core/json/codec.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/expected.hpp"

namespace kestro::gamefiles {

// One file to fetch again. Its status is what the check found; the repair does not use it.
struct FileToRepair {
  std::string path;           // relative to the install folder
  std::string expected_hash;  // SHA-1 of the correct content; also names the object
  std::uint64_t expected_size = 0;
  FileStatus status = FileStatus::Missing;
  bool operator==(const FileToRepair&) const = default;
};
constexpr auto json_record(const FileToRepair*) {
  using R = FileToRepair;
  return json::record<R>("FileToRepair", json::field("path", &R::path), json::field("expectedHash", &R::expected_hash),
                         json::field("expectedSize", &R::expected_size), json::field("status", &R::status));
}

// Why a repair run did not run or did not end normally. A file that could not be repaired is no
// error of the run: it is a failed entry of the result.
class RepairError {
 public:
  enum class Kind { Cancelled, NoIssues, Verification, NoHashFile, AlreadyInProgress, InUse };

  static RepairError cancelled() { return {Kind::Cancelled, {}}; }
  static RepairError no_issues() { return {Kind::NoIssues, {}}; }
  static RepairError verification(const VerifyError& e) { return {Kind::Verification, e.display()}; }
  static RepairError no_hash_file() { return {Kind::NoHashFile, {}}; }
  static RepairError already_in_progress(std::string game_uid) {
    return {Kind::AlreadyInProgress, std::move(game_uid)};
  }
  // `use` as game_use_text says it ("downloading", "being moved", ...).
  static RepairError in_use(std::string game_uid, std::string_view use) {
    return {Kind::InUse, std::move(game_uid), std::string(use)};
  }

  Kind kind() const noexcept { return kind_; }
  // "Repair cancelled", "No issues to repair", "Verification failed: {}", "No hashes.json found at
  // install path", "Repair already in progress for {}", "Cannot repair {} while it is {}".
  std::string display() const;

 private:
  RepairError(Kind kind, std::string detail, std::string use = {})
      : kind_(kind), detail_(std::move(detail)), use_(std::move(use)) {}
  Kind kind_;
  std::string detail_;
  std::string use_;
};

using RepairRegistry = RunRegistry<RepairState>;

// The managed state of the repair commands.
class RepairerState {
 public:
  static constexpr std::string_view kStateName = "RepairerState";

  // Shares the verifier's registry, so the verification that repair_corrupted runs first is seen
  // and cancelled by the verify commands; and adds itself to the download manager's folder uses,
  // so a download of a game being repaired is refused.
  RepairerState(GameUpdater updater, std::shared_ptr<VerificationRegistry> verifications,
                std::shared_ptr<DownloadManager> downloads);
  RepairerState(const RepairerState&) = delete;
  RepairerState& operator=(const RepairerState&) = delete;

  const std::shared_ptr<const GameUpdater> updater;  // the content root and the HTTP client
  const std::shared_ptr<VerificationRegistry> verifications;
  const std::shared_ptr<DownloadManager> downloads;
  const std::shared_ptr<RepairRegistry> repairs = std::make_shared<RepairRegistry>();
  // The first wait before a file is tried again (then doubled); tests shorten it.
  std::chrono::milliseconds retry_base{1000};
  // Called as a repair run of the game is about to be registered, after the repair has looked at
  // the folder and before it writes; tests send other work for the game there.
  std::function<void(std::string_view game_uid)> before_registration;
};

// Where a run's events go (the commands send them to the UI).
struct RepairEvents {
  std::function<void(const RepairProgress&)> progress;
  std::function<void(const RepairResult&)> complete;
};

// Registers `run` for the game unless it may not be repaired now: AlreadyInProgress when a repair
// of it is registered, InUse when it is being downloaded, moved or uninstalled. The run is
// registered in the same step (under the lock of the active downloads), so that a download and a
// repair never both start; the moves and uninstalls (the download manager's other folder uses) are
// asked after it is registered, and it is taken out again when one holds the game. A run is
// registered only once its files are known; the repair commands hold the game for the repair from
// before their first look at its folder to their last write (its use claimed, repair_commands.cpp).
Expected<void, RepairError> claim_repair(RepairerState& repairer, std::string_view game_uid,
                                         const std::shared_ptr<RepairState>& run);

// Repairs `files` in list order with the registered `run`; the caller registers it before and
// removes it after. NoIssues for an empty
// list, Cancelled when the run's flag is seen; otherwise the result, whatever failed.
Task<Expected<RepairResult, RepairError>> run_repair(Runtime& rt, const RepairerState& repairer, RepairEvents events,
                                                     std::string install_path, std::vector<FileToRepair> files,
                                                     std::shared_ptr<RepairState> run);

// The files a deep verification found bad, in its order.
std::vector<FileToRepair> files_to_repair(const VerifyResult& verified);

}  // namespace kestro::gamefiles
