#include "core/gamefiles/repairer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/catalog/game_use.hpp"
#include "core/gamefiles/content_names.hpp"
#include "core/gamefiles/fragment_download.hpp"
#include "core/log/log.hpp"
#include "core/net/http_client.hpp"
#include "core/util/folder_fd.hpp"
#include "core/util/io_error.hpp"

namespace kestro::gamefiles {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRepairerTarget = "kestro_launcher_lib::services::repairer";
constexpr std::string_view kUnsafePath = "Path is outside allowed install roots.";

// The text a failed attempt leaves in the file's result.
std::string attempt_error_text(const DownloadError& e) {
  if (e.kind() == DownloadError::Kind::HashMismatch) return "Hash mismatch after repair: " + e.detail();
  return e.display();
}

// A listed path split into the folder it goes in (relative to the install folder, empty for the
// install folder itself) and its name; none for a name that could leave the folder or names no
// file.
struct Destination {
  std::string folder;
  std::string name;
};
std::optional<Destination> destination_of(std::string relative) {
  if (!normalize_manifest_path(relative)) return std::nullopt;
  const fs::path path = fs::path(relative).lexically_normal();
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || path.has_root_path()) return std::nullopt;
  for (const auto& part : path) {
    if (part == "..") return std::nullopt;
  }
  return Destination{path.parent_path().native(), name};
}

// The damaged file's name in its folder, for the temporary file beside it: named by the
// content's hash, so that a file name near the system's limit still has room for it.
std::string temporary_name(std::string_view hash) { return "." + std::string(hash) + ".kestro_repair"; }

// The folder a repaired file goes in, opened from the install folder name by name without
// following a link: a link standing where a folder belongs is removed (never written through)
// and the folder made. The file's writes go through this folder, whatever is swapped in later.
using OpenFolder = std::shared_ptr<const util::UniqueFd>;
Task<Expected<OpenFolder, DownloadError>> open_destination_folder(Runtime& rt, fs::path install_dir,
                                                                  std::string folder) {
  auto job = [&install_dir, &folder]() -> Expected<OpenFolder, DownloadError> {
    util::UniqueFd install(::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!install) return unexpected(DownloadError::io(util::IoError::from_errno(errno).text()));
    auto opened = util::open_folder_beneath(install.get(), folder, true);
    if (!opened) return unexpected(DownloadError::io(util::IoError::from_errno(opened.error()).text()));
    return std::make_shared<const util::UniqueFd>(std::move(*opened));
  };
  co_return co_await rt.blocking(std::move(job));
}

Task<void> remove_quietly(Runtime& rt, OpenFolder folder, std::string name) {
  auto job = [folder = std::move(folder), name = std::move(name)] { ::unlinkat(folder->get(), name.c_str(), 0); };
  co_await rt.blocking(std::move(job));
}

// The verified temporary file takes the damaged file's place in one step; whatever stood at the
// name (a link included) is replaced, not written through.
Task<Expected<void, DownloadError>> put_in_place(Runtime& rt, OpenFolder folder, std::string temporary,
                                                 std::string name) {
  auto job = [&folder, &temporary, &name]() -> Expected<void, DownloadError> {
    const int dir = folder->get();
    // The replacement keeps the damaged file's permissions: a repaired program stays runnable.
    struct stat old {};
    if (::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
      (void)::fchmodat(dir, temporary.c_str(), old.st_mode & 0777, 0);
    }
    if (::renameat(dir, temporary.c_str(), dir, name.c_str()) == 0) return {};
    const int code = errno;
    ::unlinkat(dir, temporary.c_str(), 0);
    return unexpected(DownloadError::io(util::IoError::from_errno(code).text()));
  };
  co_return co_await rt.blocking(std::move(job));
}

struct FileRun {
  Runtime& rt;
  const RepairerState& repairer;
  const RepairEvents& events;
  const fs::path& install_dir;
  const std::shared_ptr<RepairState>& run;

  bool cancelled() const { return run->cancelled.load(); }

  // One file: its result, or Cancelled.
  Task<Expected<FileRepairResult, RepairError>> repair(const FileToRepair& file) {
    FileRepairResult result{file.path, file.expected_hash, false, std::nullopt, 0};
    const auto destination = destination_of(file.path);
    if (!destination) {
      KLOG_WARN(kRepairerTarget, "Refused to repair {}: {}", file.path, kUnsafePath);
      result.error = std::string(kUnsafePath);
      co_return result;
    }
    // The hash names the object in the URL: only a content hash is asked for. Capitals are
    // lowered, so that the digest of good bytes matches.
    std::string hash = file.expected_hash;
    if (!normalize_content_hash(hash)) {
      result.error = fmt::format("Invalid file hash: {}", file.expected_hash);
      co_return result;
    }
    const std::string temporary = temporary_name(hash);
    const std::string url = object_url(repairer.updater->content_root, run->game_uid, hash);
    const std::function<bool()> is_cancelled = [this] { return cancelled(); };

    for (std::uint32_t attempt = 1;; ++attempt) {
      KLOG_DEBUG(kRepairerTarget, "Downloading file hash: {}", hash);
      ObjectTransferHooks hooks;
      hooks.cancelled = is_cancelled;
      hooks.max_bytes = file.expected_size;
      hooks.on_bytes = [run = run](std::uint64_t bytes) -> Expected<void, DownloadError> {
        run->bytes_downloaded.fetch_add(bytes);
        return {};
      };
      OpenFolder folder;
      Expected<void, DownloadError> done;
      if (auto opened = co_await open_destination_folder(rt, install_dir, destination->folder)) {
        folder = std::move(*opened);
        // Written through the open folder: its path in /proc reaches that folder itself.
        done = co_await fetch_object_to_file(rt, repairer.updater->http, url, util::fd_path(folder->get()) / temporary,
                                             hash, std::move(hooks));
      } else {
        done = unexpected(std::move(opened.error()));
      }
      if (done) done = co_await put_in_place(rt, folder, temporary, destination->name);
      if (done) {
        KLOG_DEBUG(kRepairerTarget, "File {} downloaded and verified", hash);
        result.success = true;
        result.retry_count = attempt - 1;
        co_return result;
      }
      // A body that broke off leaves its part behind; the damaged file itself is never touched.
      if (folder) co_await remove_quietly(rt, folder, temporary);
      if (done.error().kind() == DownloadError::Kind::Cancelled) co_return unexpected(RepairError::cancelled());
      const std::string error = attempt_error_text(done.error());
      if (attempt == kFragmentMaxAttempts) {
        KLOG_ERROR(kRepairerTarget, "Failed to repair {} after {} attempts: {}", file.path, attempt, error);
        result.error = fmt::format("Max retries ({}) exceeded: {}", kFragmentMaxAttempts, error);
        result.retry_count = attempt;
        co_return result;
      }
      const auto wait = fragment_retry_wait(attempt, repairer.retry_base);
      KLOG_WARN(kRepairerTarget, "Repair attempt {} for {} failed, retrying in {}: {}", attempt, file.path,
                net::format_backoff(static_cast<std::uint64_t>(wait.count())), error);
      events.progress(repair_progress_snapshot(*run));
      if (auto waited = co_await wait_unless_cancelled(rt, wait, is_cancelled); !waited) {
        co_return unexpected(RepairError::cancelled());
      }
    }
  }
};

}  // namespace

std::string RepairError::display() const {
  switch (kind_) {
    case Kind::Cancelled:
      return "Repair cancelled";
    case Kind::NoIssues:
      return "No issues to repair";
    case Kind::Verification:
      return "Verification failed: " + detail_;
    case Kind::NoHashFile:
      return "No hashes.json found at install path";
    case Kind::AlreadyInProgress:
      return fmt::format("Repair already in progress for {}", detail_);
    case Kind::InUse:
      break;
  }
  return fmt::format("Cannot repair {} while it is {}", detail_, use_);
}

RepairerState::RepairerState(GameUpdater game_updater, std::shared_ptr<VerificationRegistry> verifier_runs,
                             std::shared_ptr<DownloadManager> download_manager)
    : updater(std::make_shared<const GameUpdater>(std::move(game_updater))),
      verifications(std::move(verifier_runs)),
      downloads(std::move(download_manager)) {
  downloads->folder_uses().add(catalog::GameUse::Repairing,
                               [repairs = repairs](std::string_view game_uid) { return repairs->contains(game_uid); });
}

Expected<void, RepairError> claim_repair(RepairerState& repairer, std::string_view game_uid,
                                         const std::shared_ptr<RepairState>& run) {
  if (repairer.before_registration) repairer.before_registration(game_uid);
  auto refusal = repairer.downloads->read_active([&](const auto& active) -> std::optional<RepairError> {
    if (active.contains(std::string(game_uid))) {
      return RepairError::in_use(std::string(game_uid), catalog::game_use_text(catalog::GameUse::Downloading));
    }
    if (!repairer.repairs->insert(run)) return RepairError::already_in_progress(std::string(game_uid));
    // Asked once the repair is registered: a move or an uninstall claims the game before it asks
    // whether it is being repaired, so one of the two always sees the other.
    if (auto held = repairer.downloads->folder_uses().current_use(game_uid, catalog::GameUse::Repairing)) {
      repairer.repairs->remove(run);
      return RepairError::in_use(std::string(game_uid), catalog::game_use_text(*held));
    }
    return std::nullopt;
  });
  if (!refusal) return {};
  KLOG_WARN(kRepairerTarget, "{}", refusal->display());
  return unexpected(std::move(*refusal));
}

std::vector<FileToRepair> files_to_repair(const VerifyResult& verified) {
  std::vector<FileToRepair> files;
  for (const VerifyIssue& issue : verified.issues) {
    if (issue.status == FileStatus::Ok) continue;
    files.push_back(FileToRepair{issue.path, issue.expected_hash, issue.expected_size, issue.status});
  }
  return files;
}

Task<Expected<RepairResult, RepairError>> run_repair(Runtime& rt, const RepairerState& repairer, RepairEvents events,
                                                     std::string install_path, std::vector<FileToRepair> files,
                                                     std::shared_ptr<RepairState> run) {
  const auto started = std::chrono::steady_clock::now();
  if (files.empty()) co_return unexpected(RepairError::no_issues());
  std::uint64_t total_bytes = 0;
  for (const FileToRepair& file : files) total_bytes = add_saturating(total_bytes, file.expected_size);
  run->total_files.store(files.size());
  run->total_bytes.store(total_bytes);
  KLOG_INFO(kRepairerTarget, "Starting repair for {}: {} files, {} bytes", run->game_uid, files.size(), total_bytes);

  const fs::path install_dir(install_path);
  FileRun file_run{rt, repairer, events, install_dir, run};
  RepairResult result;
  result.game_uid = run->game_uid;
  result.total_files = files.size();
  for (const FileToRepair& file : files) {
    if (run->cancelled.load()) co_return unexpected(RepairError::cancelled());
    run->current_file.try_set(file.path);
    events.progress(repair_progress_snapshot(*run));
    auto outcome = co_await file_run.repair(file);
    if (!outcome) co_return unexpected(std::move(outcome.error()));
    if (outcome->success) {
      ++result.repaired;
    } else {
      ++result.failed;
      run->failures.fetch_add(1);
    }
    result.results.push_back(std::move(*outcome));
    run->files_repaired.fetch_add(1);
  }

  run->current_file.try_set(std::nullopt);
  result.success = result.failed == 0;
  result.bytes_downloaded = run->bytes_downloaded.load();
  RepairProgress last;
  last.progress = 100.0;
  last.files_repaired = last.total_files = files.size();
  last.bytes_downloaded = result.bytes_downloaded;
  last.total_bytes = total_bytes;
  last.failures = result.failed;
  events.progress(last);
  result.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  events.complete(result);
  KLOG_INFO(kRepairerTarget, "Repair completed for {}: {} repaired, {} failed in {}ms", run->game_uid, result.repaired,
            result.failed, result.duration_ms);
  co_return result;
}

}  // namespace kestro::gamefiles
