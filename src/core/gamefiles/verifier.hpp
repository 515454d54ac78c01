#pragma once

// The verifier: checks an install folder against its hash file (".hashes.json", the manifest of
// its last successful download). Quick: every listed file exists with its listed size. Deep: every
// listed file is read whole, once, and its SHA-1 compared with the listed hash. It only reads.
//
// A run is registered per game in the shared VerificationRegistry while it works, so commands can
// read its figures and cancel it; one run per game at a time.
//
// Events: verify-progress after a file when 100 ms have passed since the last such event (deep:
// or 5 MiB were read since the last event); in deep mode also within a file every 200 ms or
// 5 MiB; one final event at 100 when the run completes. No final event for a failed or cancelled
// run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dispatch/refusal_codes.hpp"
#include "core/gamefiles/download_records.hpp"
#include "core/gamefiles/manifest.hpp"
#include "core/gamefiles/progress.hpp"
#include "core/gamefiles/run_registry.hpp"
#include "core/json/codec.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/expected.hpp"

namespace kestro::gamefiles {

// What the check of one file found.
enum class FileStatus { Ok, Missing, HashMismatch, SizeMismatch };
constexpr auto json_enum(const FileStatus*) {
  return json::enumeration<FileStatus>("FileStatus", std::pair{std::string_view("ok"), FileStatus::Ok},
                                       std::pair{std::string_view("missing"), FileStatus::Missing},
                                       std::pair{std::string_view("hashMismatch"), FileStatus::HashMismatch},
                                       std::pair{std::string_view("sizeMismatch"), FileStatus::SizeMismatch});
}

// One bad file.
struct VerifyIssue {
  std::string path;
  std::string expected_hash;
  std::optional<std::string> actual_hash;  // deep mode, when the file was read
  std::uint64_t expected_size = 0;
  std::optional<std::uint64_t> actual_size;  // its length (quick) or the bytes read (deep)
  FileStatus status = FileStatus::Missing;
  bool operator==(const VerifyIssue&) const = default;
};
constexpr auto json_record(const VerifyIssue*) {
  using R = VerifyIssue;
  return json::record<R>("VerifyIssue", json::field("path", &R::path), json::field("expectedHash", &R::expected_hash),
                         json::field("actualHash", &R::actual_hash), json::field("expectedSize", &R::expected_size),
                         json::field("actualSize", &R::actual_size), json::field("status", &R::status))
      .write_nulls();
}

struct VerifyResult {
  std::string game_uid;
  VerifyMode mode = VerifyMode::Quick;
  bool success = false;  // no issue
  std::uint64_t total_files = 0;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;           // issues
  std::uint64_t missing = 0;          // files that were not there
  std::uint64_t hash_mismatches = 0;  // deep only
  std::vector<VerifyIssue> issues;    // in the order the files were checked
  std::uint64_t duration_ms = 0;
  bool operator==(const VerifyResult&) const = default;
};
constexpr auto json_record(const VerifyResult*) {
  using R = VerifyResult;
  return json::record<R>("VerifyResult", json::field("gameUid", &R::game_uid), json::field("mode", &R::mode),
                         json::field("success", &R::success), json::field("totalFiles", &R::total_files),
                         json::field("passed", &R::passed), json::field("failed", &R::failed),
                         json::field("missing", &R::missing), json::field("hashMismatches", &R::hash_mismatches),
                         json::field("issues", &R::issues), json::field("durationMs", &R::duration_ms));
}

class VerifyError {
 public:
  enum class Kind { Io, NoHashFile, ParseHashes, Cancelled, GameNotInstalled, AlreadyInProgress };

  static VerifyError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static VerifyError no_hash_file() { return {Kind::NoHashFile, {}}; }
  static VerifyError parse_hashes(std::string text) { return {Kind::ParseHashes, std::move(text)}; }
  static VerifyError cancelled() { return {Kind::Cancelled, {}}; }
  static VerifyError game_not_installed(std::string install_path) {
    return {Kind::GameNotInstalled, std::move(install_path)};
  }
  static VerifyError already_in_progress(std::string game_uid) {
    return {Kind::AlreadyInProgress, std::move(game_uid)};
  }

  Kind kind() const noexcept { return kind_; }
  // "IO error: {}", "No hashes.json found at install path", "Failed to parse hashes.json: {}",
  // "Verification cancelled", "Game not installed at path: {}", "Verification already in progress
  // for {}".
  std::string display() const;
  // The code the UI says the failure by: VERIFY_IO, VERIFY_NO_HASH_FILE, VERIFY_BAD_HASH_FILE,
  // VERIFY_CANCELLED, VERIFY_NOT_INSTALLED, VERIFY_IN_PROGRESS.
  const dispatch::RefusalCode& code() const noexcept;

 private:
  VerifyError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// One listed file as the verifier checks it, its path viewed in the hash file it was read from.
struct ExpectedFile {
  std::string_view path;  // relative to the install folder
  ContentHash hash;       // 40 lower-case hexadecimal digits (the reader lowers capitals)
  std::uint64_t size = 0;
  bool operator==(const ExpectedFile&) const = default;
};
// In the order listed, each path once.
using ExpectedFiles = std::vector<ExpectedFile>;

// The live record of one run: atomics read without a lock, the current file in its slot.
class ActiveVerification {
 public:
  ActiveVerification(std::string game_uid, VerifyMode mode,
                     std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now())
      : game_uid(std::move(game_uid)), mode(mode), started_at(started_at) {}
  ActiveVerification(const ActiveVerification&) = delete;
  ActiveVerification& operator=(const ActiveVerification&) = delete;

  const std::string game_uid;
  const VerifyMode mode;
  const std::chrono::steady_clock::time_point started_at;
  std::atomic<bool> cancelled{false};
  std::atomic<std::uint64_t> files_verified{0};
  std::atomic<std::uint64_t> total_files{0};
  std::atomic<std::uint64_t> bytes_verified{0};
  std::atomic<std::uint64_t> total_bytes{0};  // deep only
  std::atomic<std::uint64_t> issues_found{0};
  CurrentFileSlot current_file;
};

using VerificationRegistry = RunRegistry<ActiveVerification>;

// The managed state of the verify commands. The repairer holds the same registry, so the
// verification it runs first is seen and cancelled by the verify commands.
class VerifierState {
 public:
  static constexpr std::string_view kStateName = "VerifierState";
  std::shared_ptr<VerificationRegistry> verifications = std::make_shared<VerificationRegistry>();
};

// Where a run's progress events go (the commands send them to the UI as verify-progress).
using VerifyProgressSink = std::function<void(const VerifyProgress&)>;

// Every listed file once: a path listed by several fragments keeps the entry met first. The entries
// view `hash_file`, which must outlive them.
ExpectedFiles flatten_hash_file(const HashFile& hash_file);

// The files of a hash file with what their paths view, held together.
struct ListedFiles {
  std::optional<MappedHashFile> text;         // when read from an install folder
  std::unique_ptr<const HashFile> hash_file;  // when the text needed the general reader
  ExpectedFiles files;
};

// Told of a listing's files while the rest of the hash file is still being read, so work on them
// can begin.
class ListingWatcher {
 public:
  virtual ~ListingWatcher() = default;
  // `files` so far are final: they neither change nor move (the listing never grows past the
  // capacity it had at the first call), until withdrawn.
  virtual void listed(const ExpectedFiles& files) = 0;
  // What was told is void: the listing starts again (through the general reader). Work on the
  // files told must have stopped when this returns.
  virtual void withdrawn() = 0;
};

// What flatten_hash_file(parse_hash_file(text)) gives, with the same checks and errors: a hash
// file of the launcher's own making is listed straight from its text (which must then outlive
// the listing), without a map of its fragments; any other (escapes, repeated names, records as
// arrays, errors) goes through the general reader. `watcher`, when given, is told of the files
// listed straight from the text as they come.
Expected<ListedFiles, json::Error> list_hash_file(std::string_view text, ListingWatcher* watcher = nullptr);

// The listed files of the hash file of `install_dir`: NoHashFile when it is not there, Io when it
// cannot be read, ParseHashes with the reader's message. On the calling thread.
Expected<ListedFiles, VerifyError> load_listed_files(const std::filesystem::path& install_dir,
                                                     ListingWatcher* watcher = nullptr);

// The run's figures now: percent by bytes in deep mode (when any are expected), else by files;
// eta from the run's start; the current file when its slot is free.
VerifyProgress verify_progress_snapshot(const ActiveVerification& run,
                                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Registers a run for the game (refused with AlreadyInProgress when one is registered), does the
// checks, removes its own entry whatever the outcome, and answers the result or the error.
// `install_path` is used as given; with `reached` (the path of the folder held open, for a
// verification that a write in that folder follows), the folder is read there and `install_path`
// only names it.
Task<Expected<VerifyResult, VerifyError>> start_verification(Runtime& rt, VerificationRegistry& verifications,
                                                             VerifyProgressSink on_progress, std::string game_uid,
                                                             std::string install_path, VerifyMode mode,
                                                             std::optional<std::filesystem::path> reached = {});

// The checks of one registered run.
Task<Expected<VerifyResult, VerifyError>> run_verification(Runtime& rt, VerifyProgressSink on_progress,
                                                           std::string install_path,
                                                           std::shared_ptr<ActiveVerification> run,
                                                           std::optional<std::filesystem::path> reached);

}  // namespace kestro::gamefiles
