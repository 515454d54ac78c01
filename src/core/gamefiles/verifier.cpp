#include "core/gamefiles/verifier.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#include "core/gamefiles/content_names.hpp"
#include "core/gamefiles/file_lookups.hpp"
#include "core/json/reader.hpp"
#include "core/log/log.hpp"
#include "core/util/error_text.hpp"
#include "core/util/io_error.hpp"

namespace kestro::gamefiles {

namespace {

constexpr std::string_view kVerifierTarget = "kestro_launcher_lib::services::verifier";

// Each file is read sequentially through one buffer of this size.
constexpr std::size_t kVerifyReadBuffer = 262144;
// Progress: after a file when this long has passed since the last event, within a file (deep)
// every so long, and in both places whenever this many bytes were read since the last event.
constexpr std::chrono::milliseconds kBetweenFilesInterval{100};
constexpr std::chrono::milliseconds kWithinFileInterval{200};
constexpr std::uint64_t kEventBytes = 5242880;

using Clock = std::chrono::steady_clock;

bool whole_ms_passed(Clock::time_point since, Clock::time_point now, std::chrono::milliseconds interval) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since) >= interval;
}

// A listed file that is simply not there, as opposed to one that cannot be looked at.
bool is_absent(int error) noexcept { return error == ENOENT || error == ENOTDIR; }

VerifyError file_io_error(std::string_view relative_path, int error) {
  return VerifyError::io(fmt::format("{}: {}", relative_path, util::os_error_text(error)));
}

// One SHA-1 context for the whole run, started afresh for every file.
class FileDigest {
 public:
  FileDigest() : md_(EVP_MD_fetch(nullptr, "SHA1", nullptr)), ctx_(EVP_MD_CTX_new()) {
    if (md_ == nullptr || ctx_ == nullptr) {
      release();
      throw std::runtime_error("SHA-1 is unavailable");
    }
  }
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;
  ~FileDigest() { release(); }

  void start() {
    if (EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1) throw std::runtime_error("SHA-1 is unavailable");
  }
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // 40 lower-case hexadecimal digits.
  std::string finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(static_cast<std::size_t>(length) * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
      out[2 * i] = kHex[digest[i] >> 4];
      out[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return out;
  }

 private:
  void release() noexcept {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
    ctx_ = nullptr;
    md_ = nullptr;
  }
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Starts the quick check's look-ups while the hash file is still being listed: they run on other
// threads beside the listing, as far as it has come.
class LookAhead final : public ListingWatcher {
 public:
  LookAhead(const std::filesystem::path& install_dir, const std::atomic<bool>& stop)
      : install_dir_(install_dir), stop_(stop) {}

  void listed(const ExpectedFiles& files) override {
    if (!lookups_) start(files, files.capacity());
    lookups_->publish(files.size());
  }
  void withdrawn() override { lookups_.reset(); }

  // The look-ups of the listing's final form: those begun while it was read straight from the
  // text, else new ones.
  ParallelLookups& of(const ExpectedFiles& files) {
    if (lookups_ && files.data() != base_) lookups_.reset();
    if (!lookups_) start(files, files.size());
    lookups_->finish(files.size());
    return *lookups_;
  }

 private:
  // Look-ups of at most `room` entries of `files`, read where they stand (never moved meanwhile).
  void start(const ExpectedFiles& files, std::size_t room) {
    base_ = files.data();
    lookups_.emplace(
        install_dir_, room, [base = base_](std::size_t i) { return base[i].path; }, stop_);
  }

  const std::filesystem::path& install_dir_;
  const std::atomic<bool>& stop_;
  const ExpectedFile* base_ = nullptr;
  std::optional<ParallelLookups> lookups_;
};

struct Tally {
  std::uint64_t passed = 0;
  std::uint64_t missing = 0;
  std::uint64_t hash_mismatches = 0;
  std::vector<VerifyIssue> issues;
};

// The checks of one run, on a thread of the blocking pool: metadata, opening and reading are
// plain system calls there, so a file costs a handful of calls and no hop between threads (the
// quick check's look-ups are answered in runs of many files by threads of their own).
class FileChecker {
 public:
  FileChecker(std::filesystem::path install_dir, ActiveVerification& run, const VerifyProgressSink& on_progress)
      : install_dir_(std::move(install_dir)), folders_(install_dir_), run_(run), on_progress_(on_progress) {
    if (run_.mode == VerifyMode::Deep) buffer_.resize(kVerifyReadBuffer);
  }

  // `ahead`: the look-ups of `files` made on other threads, the quick check's; the deep one reads
  // each file right after its look-up, on this thread alone.
  Expected<Tally, VerifyError> check_all(const ExpectedFiles& files, ParallelLookups* ahead) {
    Tally tally;
    last_event_ = Clock::now();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const ExpectedFile& expected = files[i];
      const std::string_view path = expected.path;
      if (run_.cancelled.load()) return unexpected(VerifyError::cancelled());
      run_.current_file.try_set_text(path);
      const FileLook look = ahead ? ahead->at(i) : folders_.look(path);
      if (look.error != 0) {
        if (!is_absent(look.error)) return unexpected(file_io_error(path, look.error));
        record_missing(tally, path, expected);
        if (run_.mode == VerifyMode::Quick) after_file();
        continue;
      }
      if (!look.regular) {
        // A folder, pipe or device where a file belongs: the file is not there, whatever the
        // size says, and nothing is read (a pipe would stall the run).
        record_missing(tally, path, expected);
        if (run_.mode == VerifyMode::Quick) after_file();
        continue;
      }
      auto issue =
          run_.mode == VerifyMode::Quick ? check_size(path, expected, look.size) : check_content(path, expected);
      if (!issue) return unexpected(std::move(issue.error()));
      if (*issue) {
        if ((*issue)->status == FileStatus::Missing) ++tally.missing;
        if ((*issue)->status == FileStatus::HashMismatch) ++tally.hash_mismatches;
        tally.issues.push_back(std::move(**issue));
        run_.issues_found.fetch_add(1);
      } else {
        ++tally.passed;
      }
      run_.files_verified.fetch_add(1);
      after_file();
    }
    // A cancel that came during the last file still ends the run as cancelled: the caller was
    // told it reached a running verification.
    if (run_.cancelled.load()) return unexpected(VerifyError::cancelled());
    return tally;
  }

 private:
  void emit() {
    if (on_progress_) on_progress_(verify_progress_snapshot(run_));
  }

  void record_missing(Tally& tally, std::string_view path, const ExpectedFile& expected) {
    ++tally.missing;
    run_.files_verified.fetch_add(1);
    run_.issues_found.fetch_add(1);
    tally.issues.push_back(VerifyIssue{std::string(path), std::string(expected.hash), std::nullopt, expected.size,
                                       std::nullopt, FileStatus::Missing});
  }

  void after_file() {
    const auto now = Clock::now();
    const bool by_bytes = run_.mode == VerifyMode::Deep && bytes_since_event_ >= kEventBytes;
    if (!by_bytes && !whole_ms_passed(last_event_, now, kBetweenFilesInterval)) return;
    emit();
    last_event_ = now;
    bytes_since_event_ = 0;
  }

  static std::optional<VerifyIssue> check_size(std::string_view path, const ExpectedFile& expected,
                                               std::uint64_t length) {
    if (length == expected.size) return std::nullopt;
    return VerifyIssue{std::string(path),       std::string(expected.hash), std::nullopt, expected.size, length,
                       FileStatus::SizeMismatch};
  }

  // Reads the file whole through the buffer. Something that is not a regular file (a folder, a
  // pipe, a device, swapped in since the look) is never read: the file is missing.
  Expected<std::optional<VerifyIssue>, VerifyError> check_content(std::string_view path, const ExpectedFile& expected) {
    const std::filesystem::path full = install_dir_ / path;
    Fd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
      const int error = errno;
      if (!is_absent(error)) return unexpected(file_io_error(path, error));
      // Gone since it was looked at: missing like one that was never there.
      return VerifyIssue{std::string(path), std::string(expected.hash), std::nullopt, expected.size,
                         std::nullopt,      FileStatus::Missing};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(file_io_error(path, errno));
    if (!S_ISREG(st.st_mode)) {
      return VerifyIssue{std::string(path), std::string(expected.hash), std::nullopt, expected.size,
                         std::nullopt,      FileStatus::Missing};
    }
    digest_.start();
    std::uint64_t read_total = 0;
    {
      (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
      auto file_clock = Clock::now();
      for (;;) {
        if (run_.cancelled.load()) return unexpected(VerifyError::cancelled());
        const ssize_t n = ::read(fd.get(), buffer_.data(), buffer_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return unexpected(file_io_error(path, errno));
        }
        if (n == 0) break;
        const auto got = static_cast<std::uint64_t>(n);
        digest_.update(buffer_.data(), static_cast<std::size_t>(n));
        read_total += got;
        bytes_since_event_ += got;
        run_.bytes_verified.fetch_add(got);
        const auto now = Clock::now();
        if (bytes_since_event_ >= kEventBytes || whole_ms_passed(file_clock, now, kWithinFileInterval)) {
          emit();
          file_clock = now;
          bytes_since_event_ = 0;
        }
      }
    }
    std::string actual = digest_.finish();
    if (actual != expected.hash) {
      return VerifyIssue{std::string(path), std::string(expected.hash), std::move(actual), expected.size,
                         read_total,        FileStatus::HashMismatch};
    }
    if (read_total == expected.size) return std::nullopt;
    return VerifyIssue{std::string(path), std::string(expected.hash), std::move(actual), expected.size,
                       read_total,        FileStatus::SizeMismatch};
  }

  const std::filesystem::path install_dir_;
  FolderCursor folders_;
  ActiveVerification& run_;
  const VerifyProgressSink& on_progress_;
  FileDigest digest_;
  std::vector<char> buffer_;
  Clock::time_point last_event_;
  std::uint64_t bytes_since_event_ = 0;
};

// Listed paths by position in the listing, for telling a path met again.
class ListedPaths {
 public:
  ListedPaths(const ExpectedFiles& files, std::size_t expected) : files_(files) {
    std::size_t slots = 1024;
    while (slots < expected * 2) slots *= 2;
    slots_.assign(slots, 0);
  }

  // The position of `path` in the listing, or none; `path` is then recorded at `position` (the
  // caller appends it there).
  std::optional<std::size_t> find_or_add(std::string_view path, std::size_t position) {
    if ((position + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = std::hash<std::string_view>{}(path)&mask;; s = (s + 1) & mask) {
      if (slots_[s] == 0) {
        slots_[s] = static_cast<std::uint32_t>(position + 1);
        return std::nullopt;
      }
      if (files_[slots_[s] - 1].path == path) return slots_[s] - 1;
    }
  }

 private:
  void grow() {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(old.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint32_t p : old) {
      if (p == 0) continue;
      std::size_t s = std::hash<std::string_view>{}(files_[p - 1].path) & mask;
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = p;
    }
  }

  const ExpectedFiles& files_;
  std::vector<std::uint32_t> slots_;  // one more than a position; 0 is free; at most half full
};

// How often `"hash"` stands in the text.
std::size_t count_hash_members(std::string_view text) {
  constexpr std::string_view kMember = "\"hash\"";
  std::size_t count = 0;
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  while (const void* found = ::memmem(at, static_cast<std::size_t>(end - at), kMember.data(), kMember.size())) {
    ++count;
    at = static_cast<const char*>(found) + kMember.size();
  }
  return count;
}

// The hash file as the launcher writes it (fragments as objects, each name once, paths as they are
// kept), listed with views into `text` and the general reader's checks. False for anything else,
// errors included: the general reader then decides, with its own messages.
bool list_plain_hash_file(std::string_view text, ExpectedFiles& out, ListingWatcher* watcher) try {
  const auto in_text = [&](std::string_view piece) {
    return std::less_equal<const char*>{}(text.data(), piece.data()) &&
           std::less_equal<const char*>{}(piece.data() + piece.size(), text.data() + text.size());
  };
  json::Reader r(text, json::Mode::Text);
  if (r.peek() != json::ValueKind::Object) return false;
  // Room for every entry there can be, so the listing is never moved as it grows (a watcher may
  // be reading it): each has a member "hash", written so unless escaped. Room never used is never
  // touched.
  out.reserve(count_hash_members(text));
  constexpr std::size_t kEntriesBetweenNews = 512;
  // Paths in increasing order cannot repeat one another: the table of paths seen is built only
  // once a path could (out of order, or in a later fragment).
  std::optional<ListedPaths> listed;
  std::string_view previous;
  std::vector<std::uint32_t> fragment_of;  // per listed file
  std::unordered_set<std::string> fragment_names;
  std::string scratch;
  std::string checked_path;
  std::string_view name;
  json::Seq fragments;
  r.begin_object(fragments);
  for (std::uint32_t fragment = 0; r.next_key(fragments, name, scratch); ++fragment) {
    if (!fragment_names.emplace(name).second) return false;
    const auto list_files = [&](json::Reader& in) {
      json::Seq entries;
      std::string_view path;
      in.begin_object(entries);
      while (in.next_key(entries, path, scratch)) {
        // A path with escapes lives in the scratch text, and one with a backslash is kept changed.
        if (!in_text(path) || path.find('\\') != std::string_view::npos) return false;
        checked_path.assign(path);
        if (!normalize_manifest_path(checked_path) || is_reserved_manifest_path(path)) return false;
        DodeFile file;
        json::Codec<DodeFile>::read(in, file);
        if (!file.hash.normalize()) return false;
        if (!listed && (fragment > 0 || !(previous < path))) {
          listed.emplace(out, out.capacity());
          for (std::size_t i = 0; i < out.size(); ++i) listed->find_or_add(out[i].path, i);
        }
        previous = path;
        if (const auto earlier = listed ? listed->find_or_add(path, out.size()) : std::nullopt) {
          // Within one fragment the general reader keeps the last entry in the first one's place.
          if (fragment_of[*earlier] == fragment) return false;
          continue;
        }
        // An escaped member name took an entry's room: the general reader lists this one.
        if (out.size() == out.capacity()) return false;
        out.push_back(ExpectedFile{path, file.hash, file.size});
        fragment_of.push_back(fragment);
        if (watcher && out.size() % kEntriesBetweenNews == 0) watcher->listed(out);
      }
      return true;
    };
    bool files_seen = false;
    if (!read_plain_fragment(r, files_seen, list_files)) return false;
    if (!files_seen) return false;
  }
  r.finish();
  if (watcher) watcher->listed(out);
  return true;
} catch (const json::Error&) {
  return false;
}

// The whole run on the calling thread (a blocking-pool thread).
Expected<VerifyResult, VerifyError> verify_now(const VerifyProgressSink& on_progress, const std::string& install_path,
                                               const std::optional<std::filesystem::path>& reached,
                                               ActiveVerification& run) {
  const auto started = Clock::now();
  const std::filesystem::path install_dir = reached.value_or(std::filesystem::path(install_path));
  struct stat st {};
  if (::stat(install_dir.c_str(), &st) != 0) return unexpected(VerifyError::game_not_installed(install_path));
  std::optional<Expected<ListedFiles, VerifyError>> listing;
  // Declared after the listing it reads, so it stops before the listing goes.
  LookAhead ahead(install_dir, run.cancelled);
  listing.emplace(load_listed_files(install_dir, run.mode == VerifyMode::Quick ? &ahead : nullptr));
  auto& listed = *listing;
  if (!listed) return unexpected(std::move(listed.error()));
  const ExpectedFiles& files = listed->files;
  std::uint64_t expected_bytes = 0;
  for (const ExpectedFile& expected : files) expected_bytes = add_saturating(expected_bytes, expected.size);
  run.total_files.store(files.size());
  if (run.mode == VerifyMode::Deep) run.total_bytes.store(expected_bytes);

  FileChecker checker(install_dir, run, on_progress);
  auto tally = checker.check_all(files, run.mode == VerifyMode::Quick ? &ahead.of(files) : nullptr);
  if (!tally) return unexpected(std::move(tally.error()));

  run.current_file.try_set(std::nullopt);
  if (on_progress) {
    VerifyProgress last;
    last.mode = run.mode;
    last.progress = 100.0;
    last.files_verified = last.total_files = files.size();
    last.bytes_verified = last.total_bytes = run.mode == VerifyMode::Deep ? expected_bytes : 0;
    last.issues_found = tally->issues.size();
    on_progress(last);
  }

  VerifyResult result;
  result.game_uid = run.game_uid;
  result.mode = run.mode;
  result.success = tally->issues.empty();
  result.total_files = files.size();
  result.passed = tally->passed;
  result.failed = tally->issues.size();
  result.missing = tally->missing;
  result.hash_mismatches = tally->hash_mismatches;
  result.issues = std::move(tally->issues);
  result.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  return result;
}

}  // namespace

std::string VerifyError::display() const {
  switch (kind_) {
    case Kind::Io:
      return util::io_error_text(detail_);
    case Kind::NoHashFile:
      return "No hashes.json found at install path";
    case Kind::ParseHashes:
      return fmt::format("Failed to parse hashes.json: {}", detail_);
    case Kind::Cancelled:
      return "Verification cancelled";
    case Kind::GameNotInstalled:
      return fmt::format("Game not installed at path: {}", detail_);
    case Kind::AlreadyInProgress:
      return fmt::format("Verification already in progress for {}", detail_);
  }
  return {};
}

const dispatch::RefusalCode& VerifyError::code() const noexcept {
  namespace codes = dispatch::codes;
  switch (kind_) {
    case Kind::Io:
      return codes::kVerifyIo;
    case Kind::NoHashFile:
      return codes::kVerifyNoHashFile;
    case Kind::ParseHashes:
      return codes::kVerifyBadHashFile;
    case Kind::Cancelled:
      return codes::kVerifyCancelled;
    case Kind::GameNotInstalled:
      return codes::kVerifyNotInstalled;
    case Kind::AlreadyInProgress:
      break;
  }
  return codes::kVerifyInProgress;
}

Expected<ListedFiles, json::Error> list_hash_file(std::string_view text, ListingWatcher* watcher) {
  ListedFiles out;
  bool plain = false;
  try {
    plain = list_plain_hash_file(text, out.files, watcher);
  } catch (...) {
    // Out of memory, say: the files told go with the listing.
    if (watcher) watcher->withdrawn();
    throw;
  }
  if (plain) return out;
  if (watcher) watcher->withdrawn();
  out.files.clear();
  auto parsed = parse_hash_file(text);
  if (!parsed) return unexpected(std::move(parsed.error()));
  out.hash_file = std::make_unique<const HashFile>(std::move(*parsed));
  out.files = flatten_hash_file(*out.hash_file);
  return out;
}

Expected<ListedFiles, VerifyError> load_listed_files(const std::filesystem::path& install_dir,
                                                     ListingWatcher* watcher) {
  auto mapped = MappedHashFile::open(install_dir);
  if (!mapped) return unexpected(VerifyError::io(mapped.error().text()));
  if (!*mapped) return unexpected(VerifyError::no_hash_file());
  auto listed = list_hash_file((*mapped)->text(), watcher);
  if (!listed) return unexpected(VerifyError::parse_hashes(listed.error().text()));
  // The mapping moves with its pages: the listing's views stay valid.
  listed->text.emplace(std::move(**mapped));
  return std::move(*listed);
}

ExpectedFiles flatten_hash_file(const HashFile& hash_file) {
  std::size_t listed = 0;
  for (const auto& [fragment_name, fragment] : hash_file) listed += fragment.files.size();
  ExpectedFiles files;
  files.reserve(listed);
  // The paths of one fragment are distinct already: only a second fragment needs a look at what
  // came before.
  std::unordered_set<std::string_view> seen;
  if (hash_file.size() > 1) seen.reserve(listed);
  for (const auto& [fragment_name, fragment] : hash_file) {
    for (const auto& [path, file] : fragment.files) {
      if (hash_file.size() > 1 && !seen.insert(path).second) continue;
      files.push_back(ExpectedFile{path, file.hash, file.size});
    }
  }
  return files;
}

VerifyProgress verify_progress_snapshot(const ActiveVerification& run, std::chrono::steady_clock::time_point now) {
  VerifyProgress p;
  p.mode = run.mode;
  p.files_verified = run.files_verified.load();
  p.total_files = run.total_files.load();
  p.bytes_verified = run.bytes_verified.load();
  p.total_bytes = run.total_bytes.load();
  p.issues_found = run.issues_found.load();
  if (run.mode == VerifyMode::Deep && p.total_bytes > 0) {
    p.progress = static_cast<double>(p.bytes_verified) / static_cast<double>(p.total_bytes) * 100.0;
  } else if (p.total_files > 0) {
    p.progress = static_cast<double>(p.files_verified) / static_cast<double>(p.total_files) * 100.0;
  }
  p.eta = remaining_seconds(p.progress, std::chrono::duration<double>(now - run.started_at).count());
  p.current_file = run.current_file.try_get();
  return p;
}

Task<Expected<VerifyResult, VerifyError>> run_verification(Runtime& rt, VerifyProgressSink on_progress,
                                                           std::string install_path,
                                                           std::shared_ptr<ActiveVerification> run,
                                                           std::optional<std::filesystem::path> reached) {
  KLOG_INFO(kVerifierTarget, "Starting {} verification for {} at {}", verify_mode_log_name(run->mode), run->game_uid,
            install_path);
  auto job = [&on_progress, &install_path, &reached, &run] {
    return verify_now(on_progress, install_path, reached, *run);
  };
  auto result = co_await rt.blocking(std::move(job));
  if (result) {
    KLOG_INFO(kVerifierTarget, "Verification complete for {}: {} passed, {} failed in {}ms", run->game_uid,
              result->passed, result->failed, result->duration_ms);
  } else {
    KLOG_ERROR(kVerifierTarget, "Verification failed: {}", result.error().display());
  }
  co_return result;
}

Task<Expected<VerifyResult, VerifyError>> start_verification(Runtime& rt, VerificationRegistry& verifications,
                                                             VerifyProgressSink on_progress, std::string game_uid,
                                                             std::string install_path, VerifyMode mode,
                                                             std::optional<std::filesystem::path> reached) {
  auto run = std::make_shared<ActiveVerification>(game_uid, mode);
  // Two runs of one game would share one entry, and a cancel could reach only one of them.
  if (!verifications.insert(run)) {
    KLOG_WARN(kVerifierTarget, "Verification already in progress for {}", game_uid);
    co_return unexpected(VerifyError::already_in_progress(std::move(game_uid)));
  }
  RunRegistration<ActiveVerification> registration(verifications, run);
  co_return co_await run_verification(rt, std::move(on_progress), std::move(install_path), run, std::move(reached));
}

}  // namespace kestro::gamefiles
