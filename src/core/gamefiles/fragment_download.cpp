#include "core/gamefiles/fragment_download.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/catalog/folder_gate.hpp"
#include "core/gamefiles/content_names.hpp"
#include "core/gamefiles/version_file.hpp"
#include "core/log/log.hpp"
#include "core/net/transport.hpp"
#include "core/net/url.hpp"
#include "core/runtime/load_latch.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/folder_fd.hpp"
#include "core/util/folder_walk.hpp"
#include "core/util/io_error.hpp"

namespace kestro::gamefiles {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kFragmentPollStep{100};
constexpr std::chrono::milliseconds kFragmentMaxWait{30000};
// The free space is looked at again after this many bytes of one attempt.
constexpr std::uint64_t kDiskCheckInterval = 52428800;
// With a speed limit, a body is taken from the bucket in pieces of at most an eighth of a second
// of traffic, so that the bytes on disk follow the limit smoothly.
constexpr std::uint64_t kSmallestLimitedPiece = 4096;
// Without a speed limit a body goes to its file in batches of about this size: a small object then
// costs one job on the blocking pool in all (made, written, closed, checked and put in place), and
// a large one a job per batch rather than per piece received.
constexpr std::size_t kWriteBatch = 256 * 1024;
// A file item at least this large is written past the system's cache (a pack is read back at
// once, so it never is): a game's large files are not read again soon, and below this size the
// cache's copy costs little next to the wait of writes that go to the disk at once.
constexpr std::uint64_t kUncachedFrom = 16u << 20;
// A file item no larger than this is written and placed on the worker that received it.
constexpr std::uint64_t kSmallObject = 64 * 1024;
// The most transfer threads one download's lanes are spread over.
constexpr std::size_t kTransferThreads = 2;

bool is_disk_full(int code) noexcept { return code == ENOSPC || code == EDQUOT; }

DownloadError io_error_of(int code) { return DownloadError::io(util::IoError::from_errno(code).text()); }

std::string hex_of(const unsigned char* bytes, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

// The SHA-1 implementation, looked up once: asking for it by name at every file costs more than
// hashing a small file.
const EVP_MD* sha1() {
  static const EVP_MD* const fetched = [] {
    const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md != nullptr ? md : EVP_sha1();
  }();
  return fetched;
}

// A file being written and hashed at the same time. Used on the blocking pool, one call at a time.
class HashingFile {
 public:
  HashingFile(int fd, EVP_MD_CTX* md) : fd_(fd), md_(md) {}
  HashingFile(const HashingFile&) = delete;
  HashingFile& operator=(const HashingFile&) = delete;
  ~HashingFile() {
    if (fd_ >= 0) ::close(fd_);
    EVP_MD_CTX_free(md_);
  }

  // `flags` beyond write-only, create and truncate (O_EXCL | O_NOFOLLOW: made afresh); errno on failure.
  static Expected<std::unique_ptr<HashingFile>, int> create(const fs::path& path, int flags = 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | flags, 0644);
    if (fd < 0) return unexpected(errno);
    return adopt(fd);
  }

  // The file open for writing as `fd`, which it then owns (closed on failure too).
  static Expected<std::unique_ptr<HashingFile>, int> adopt(int fd) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (md == nullptr || EVP_DigestInit_ex(md, sha1(), nullptr) != 1) {
      EVP_MD_CTX_free(md);
      ::close(fd);
      return unexpected(ENOMEM);
    }
    return std::make_unique<HashingFile>(fd, md);
  }

  // From here on the file is written past the system's cache when its filesystem allows it (else
  // as before): a large file nobody reads back soon then costs no copy into the cache, nor the
  // cache pages taken from everything else to hold it. Whole aligned blocks go out that way from
  // a buffer of its own; what is left at the end is written the usual way by complete().
  void write_uncached() {
    if (uncached_ || fd_ < 0) return;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) return;
    void* stage = nullptr;
    if (::posix_memalign(&stage, kUncachedAlign, kUncachedStage) != 0) return;
    if (::fcntl(fd_, F_SETFL, flags | O_DIRECT) != 0) {
      std::free(stage);
      return;
    }
    stage_.reset(static_cast<char*>(stage));
    uncached_ = true;
  }

  // 0, or the errno of the failed write.
  int write(std::string_view data) {
    if (uncached_) return write_staged(data);
    if (const int code = write_all(data.data(), data.size()); code != 0) return code;
    EVP_DigestUpdate(md_, data.data(), data.size());
    return 0;
  }

  // Writes what is still held back (uncached writing keeps a partial block); 0 or errno. Called
  // once the last bytes are written, before the digest is taken.
  int complete() {
    if (!uncached_) return 0;
    uncached_ = false;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) return errno;
    const int code = write_all(stage_.get(), staged_);
    if (code == 0) EVP_DigestUpdate(md_, stage_.get(), staged_);
    staged_ = 0;
    return code;
  }

  // Closes the file (0 or errno); the written data is then with the system.
  int finish() {
    if (const int code = complete(); code != 0) return code;
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
  }

  int fd() const noexcept { return fd_; }

  // Hands the open file over, still open; this no longer closes it.
  int release() noexcept { return std::exchange(fd_, -1); }

  std::string digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(md_, out, &n);
    return hex_of(out, n);
  }

 private:
  static constexpr std::size_t kUncachedAlign = 4096;
  // Big enough that a write costs little next to its bytes, small enough to stay in the
  // processor's cache between the copy in, the write and the digest.
  static constexpr std::size_t kUncachedStage = 1u << 20;

  // 0 or errno; `written` (when given) counts the bytes that went out either way.
  int write_all(const char* p, std::size_t left, std::size_t* written = nullptr) {
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
      if (written != nullptr) *written += static_cast<std::size_t>(n);
    }
    return 0;
  }

  int write_staged(std::string_view data) {
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), kUncachedStage - staged_);
      std::memcpy(stage_.get() + staged_, data.data(), n);
      staged_ += n;
      data.remove_prefix(n);
      if (staged_ < kUncachedStage) break;
      std::size_t written = 0;
      int code = write_all(stage_.get(), staged_, &written);
      if (code == EINVAL) {
        // The filesystem took the flag but not these writes: the rest goes through the cache.
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) return errno;
        code = write_all(stage_.get() + written, staged_ - written);
        uncached_ = false;
      }
      if (code != 0) return code;
      EVP_DigestUpdate(md_, stage_.get(), staged_);
      staged_ = 0;
      if (!uncached_) return write(data);
    }
    return 0;
  }

  struct FreeStage {
    void operator()(char* p) const noexcept { std::free(p); }
  };

  int fd_;
  EVP_MD_CTX* md_;
  bool uncached_ = false;
  std::unique_ptr<char, FreeStage> stage_;
  std::size_t staged_ = 0;
};

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

Task<void> remove_file(Runtime& rt, fs::path path) {
  auto job = [path = std::move(path)] { remove_quietly(path); };
  co_await rt.blocking(std::move(job));
}

// Gives an unnamed file the name `path` (replacing what stands there, its folder made when
// missing) and closes it; 0 or errno. A failed close takes the name away again.
int name_and_close(int fd, const fs::path& path) {
  ::unlink(path.c_str());
  int code = link_unnamed_file(fd, path);
  if (code == ENOENT && path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    code = ec ? ec.value() : link_unnamed_file(fd, path);
  }
  const int closed = ::close(fd) == 0 || errno == EINTR ? 0 : errno;
  if (code == 0 && closed != 0) remove_quietly(path);
  return code != 0 ? code : closed;
}

// The temporary file of one attempt. It is made, with its folder, by its first write, so that the
// first batch of a body needs no job of its own; in `unnamed`, when given, without a name. Used on
// the blocking pool, one call at a time.
class AttemptFile {
 public:
  AttemptFile(fs::path path, std::shared_ptr<const UnnamedFileFolder> unnamed, bool uncached)
      : path_(std::move(path)), unnamed_(std::move(unnamed)), uncached_(uncached) {}

  struct Failure {
    int code = 0;
    bool making = false;  // making the folder or the file; nothing was written
  };

  std::optional<Failure> write(std::string_view data) {
    if (!file_) {
      if (auto failed = make()) return failed;
      if (uncached_) file_->write_uncached();
    }
    if (const int code = file_->write(data); code != 0) {
      if (!is_unnamed_) remove_quietly(path_);
      return Failure{code, false};
    }
    return std::nullopt;
  }

  // What the last job of an attempt found.
  struct Outcome {
    std::optional<Failure> write_failure;
    int close_error = 0;
    std::string digest;  // set once the file is complete
  };

  // Writes the last bytes, closes the file and answers its digest; on a failure or a digest other
  // than `expected` the file is deleted, otherwise `on_verified` runs. An unnamed file is closed
  // only after `on_verified` (closing it unnamed would drop it), and named at the file's path when
  // `on_verified` did not take it.
  Outcome finish(std::string_view last, std::string_view expected,
                 const std::function<void(VerifiedFile&)>& on_verified) {
    Outcome out;
    if ((out.write_failure = write(last))) return out;
    if (const int code = file_->complete(); code != 0) {
      file_.reset();
      if (!is_unnamed_) remove_quietly(path_);
      out.write_failure = Failure{code, false};
      return out;
    }
    if (is_unnamed_) {
      out.digest = file_->digest();
      if (out.digest != expected) {
        file_.reset();
        return out;
      }
      VerifiedFile verified{path_, file_->release()};
      file_.reset();
      // Closed and named whatever on_verified does, throwing included: a handle never leaks.
      struct Leftover {
        VerifiedFile& file;
        int* close_error;
        ~Leftover() {
          if (file.unnamed_fd >= 0) *close_error = name_and_close(std::exchange(file.unnamed_fd, -1), file.temp_path);
        }
      } leftover{verified, &out.close_error};
      if (on_verified) on_verified(verified);
      return out;
    }
    if ((out.close_error = file_->finish()) != 0) {
      remove_quietly(path_);
      return out;
    }
    out.digest = file_->digest();
    if (out.digest != expected) {
      remove_quietly(path_);
    } else if (on_verified) {
      VerifiedFile verified{path_};
      on_verified(verified);
    }
    return out;
  }

 private:
  // The file is made afresh: whatever is at the name already (a link planted there, a file left by
  // a killed run) is removed, never written through. Its folder is made when it is missing. Each
  // is tried only when the plain creation fails, so that the usual case is one call.
  std::optional<Failure> make() {
    if (unnamed_) {
      if (auto fd = unnamed_->make_file()) {
        is_unnamed_ = true;
        return adopt(*fd);
      }
    }
    for (int tries = 0;; ++tries) {
      auto created = HashingFile::create(path_, O_EXCL | O_NOFOLLOW);
      if (created) {
        file_ = std::move(*created);
        return std::nullopt;
      }
      const int code = created.error();
      if (tries < 2 && code == EEXIST) {
        ::unlink(path_.c_str());
      } else if (tries < 2 && code == ENOENT && path_.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path_.parent_path(), ec);
        if (ec) return Failure{ec.value(), true};
      } else {
        return Failure{code, true};
      }
    }
  }

  // Hashes what is written to the new file `fd` (closed on failure).
  std::optional<Failure> adopt(int fd) {
    auto created = HashingFile::adopt(fd);
    if (!created) return Failure{created.error(), true};
    file_ = std::move(*created);
    return std::nullopt;
  }

  fs::path path_;
  std::shared_ptr<const UnnamedFileFolder> unnamed_;
  bool uncached_;
  bool is_unnamed_ = false;
  std::unique_ptr<HashingFile> file_;
};

// The error of a failed write (the file is already gone); disk full is told as such.
DownloadError write_error(const fs::path& file, std::string_view hash, AttemptFile::Failure failure) {
  if (!failure.making && is_disk_full(failure.code)) {
    KLOG_ERROR(kDownloaderLogTarget, "Disk full while writing to {}", util::shown_path(file).native());
    return DownloadError::disk_full(fmt::format("Disk full while downloading {} - free up space and try again", hash));
  }
  return io_error_of(failure.code);
}

// What a request for the object from some place on brought.
struct ObjectAnswer {
  enum class Kind {
    Body,      // `response` sends the object from `starts_at` on
    Complete,  // nothing is left after that place: it is the object's end
    Ended,     // its steering (a pause or a cancel) ended the request before its answer came
  };
  Kind kind = Kind::Body;
  std::optional<net::Response> response;
  std::uint64_t starts_at = 0;
  std::optional<std::uint64_t> whole;  // the object's length, when the answer tells it

  static ObjectAnswer without_body(Kind kind) {
    ObjectAnswer answer;
    answer.kind = kind;
    return answer;
  }
};

// The number at the start of `text`, taken off it.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// A Content-Range: "bytes first-last/total", "bytes first-last/*" or "bytes */total".
struct ContentRange {
  std::optional<std::uint64_t> first;  // none for "*"
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;  // none for "*"
};
std::optional<ContentRange> parse_content_range(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  if (!text.starts_with(kUnit)) return std::nullopt;
  text.remove_prefix(kUnit.size());
  ContentRange range;
  if (text.starts_with('*')) {
    text.remove_prefix(1);
  } else {
    range.first = take_number(text);
    if (!range.first || !text.starts_with('-')) return std::nullopt;
    text.remove_prefix(1);
    const auto last = take_number(text);
    if (!last || *last < *range.first) return std::nullopt;
    range.last = *last;
  }
  if (!text.starts_with('/')) return std::nullopt;
  text.remove_prefix(1);
  if (text == "*") {
    if (!range.first) return std::nullopt;
    return range;
  }
  range.total = take_number(text);
  if (!range.total || !text.empty() || (range.first && range.last >= *range.total)) return std::nullopt;
  return range;
}

DownloadError invalid_answer(std::string text) {
  return DownloadError::http(net::HttpClientError::invalid_response(std::move(text)));
}

// The object from `from` on: asked with a Range beyond its start, steered by `steering`. A partial
// answer (206) must begin at `from` and name `size` (the object's listed size, when known) as the
// whole; it may end before the end, as a server that caps its ranges does. A 416 that names `from`
// as the whole means the object had all come already. Any other success sends the whole object.
Task<Expected<ObjectAnswer, DownloadError>> request_object(net::HttpClient http, std::string url, std::uint64_t from,
                                                           std::optional<std::uint64_t> size,
                                                           std::shared_ptr<const net::TransferSteering> steering) {
  std::vector<net::Header> headers;
  if (from > 0) headers.push_back({"Range", fmt::format("bytes={}-", from)});
  auto response = co_await net::send_once(std::move(http), std::move(url), std::move(headers), std::move(steering));
  if (!response) {
    const net::TransportError* cause = response.error().transport();
    if (cause && cause->kind() == net::TransportError::Kind::Ended)
      co_return ObjectAnswer::without_body(ObjectAnswer::Kind::Ended);
    co_return unexpected(DownloadError::http(response.error()));
  }
  const int status = response->status();
  const auto text = response->header("content-range");
  const auto range = text ? parse_content_range(*text) : std::nullopt;
  if (from > 0 && status == 416 && range && !range->first && range->total == from && (!size || *size == from)) {
    co_return ObjectAnswer::without_body(ObjectAnswer::Kind::Complete);
  }
  if (status < 200 || status > 299) co_return unexpected(DownloadError::http(net::HttpClientError::bad_status(status)));
  if (from > 0 && status == 206) {
    if (!text)
      co_return unexpected(invalid_answer(fmt::format("Partial answer from byte {} without a Content-Range", from)));
    if (!range || !range->first)
      co_return unexpected(invalid_answer(fmt::format("Content-Range {} is malformed", *text)));
    if (*range->first != from) {
      co_return unexpected(invalid_answer(fmt::format("Content-Range {} does not begin at byte {}", *text, from)));
    }
    if (size && range->total != size) {
      co_return unexpected(
          invalid_answer(fmt::format("Content-Range {} does not name the object's {} bytes", *text, *size)));
    }
    co_return ObjectAnswer{ObjectAnswer::Kind::Body, std::move(*response), from, range->total};
  }
  const auto length = response->content_length();
  co_return ObjectAnswer{ObjectAnswer::Kind::Body, std::move(*response), 0, length};
}

std::uint64_t piece_size(const ObjectTransferHooks& hooks, std::size_t chunk) {
  if (!hooks.limiter) return chunk;
  const double eighth = hooks.limiter->rate / 8;
  const std::uint64_t piece = eighth >= 1e15 ? chunk : static_cast<std::uint64_t>(eighth);
  return std::max(piece, kSmallestLimitedPiece);
}

}  // namespace

std::string object_url(std::string_view content_root, std::string_view game_uid, std::string_view hash) {
  const std::string_view folder = hash.size() < 2 ? hash : hash.substr(0, 2);
  return fmt::format("{}/{}/hashes/{}/{}", content_root, net::percent_encode_segment(game_uid), folder, hash);
}

std::chrono::milliseconds fragment_retry_wait(std::uint32_t attempt, std::chrono::milliseconds base) {
  const std::uint32_t doublings = attempt == 0 ? 0 : std::min<std::uint32_t>(attempt - 1, 20);
  const auto wait = base * (std::int64_t{1} << doublings);
  return std::min(wait, kFragmentMaxWait);
}

Task<void> take_bandwidth(Runtime& rt, BandwidthLimiter& limiter, std::uint64_t bytes) {
  double wait_secs = 0;
  {
    auto guard = co_await limiter.mutex.lock();
    const auto now = std::chrono::steady_clock::now();
    const double elapsed =
        now > limiter.last_refill ? std::chrono::duration<double>(now - limiter.last_refill).count() : 0.0;
    limiter.last_refill = now;
    const double available = std::min(limiter.rate, limiter.tokens + elapsed * limiter.rate);
    const double n = static_cast<double>(bytes);
    // A shortfall stays owed in the bucket: transfers that wait side by side are then spaced out
    // after each other instead of all going on when their own share would have been due.
    limiter.tokens = available - n;
    if (limiter.tokens < 0 && limiter.rate > 0) wait_secs = -limiter.tokens / limiter.rate;
  }
  if (wait_secs > 0) {
    co_await rt.sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(wait_secs, 3600.0))));
  }
}

Task<Expected<void, DownloadError>> wait_unless_cancelled(Runtime& rt, std::chrono::milliseconds wait,
                                                          const std::function<bool()>& cancelled) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (cancelled && cancelled()) co_return unexpected(DownloadError::cancelled());
    const auto passed = std::chrono::steady_clock::now() - start;
    if (passed >= wait) co_return Expected<void, DownloadError>{};
    co_await rt.sleep(std::min<std::chrono::steady_clock::duration>(kFragmentPollStep, wait - passed));
  }
}

Task<Expected<void, DownloadError>> fetch_object_to_file(Runtime& rt, net::HttpClient http, std::string url,
                                                         fs::path file, std::string expected_hash,
                                                         ObjectTransferHooks hooks) {
  const auto is_cancelled = [&hooks] { return hooks.cancelled && hooks.cancelled(); };
  const auto is_paused = [&hooks] { return hooks.paused && hooks.paused(); };

  // The request under way: its steering is told to `attach` from the moment it is sent until it is
  // let go, so that a pause or a cancel reaches it while it waits for its answer too, and its
  // answer once it came.
  struct Asking {
    std::function<void()> detach;
    std::optional<net::Response> response;
    void let_go() {
      if (detach) std::exchange(detach, nullptr)();
      response.reset();
    }
    ~Asking() { let_go(); }
  } current;
  // Bytes of the object taken so far: where a request made after a pause begins.
  std::uint64_t received = 0;
  // Where the current request asked from, where the next byte of its answer lies in the object,
  // and the object's length when an answer told it.
  std::uint64_t asked_from = 0;
  std::uint64_t at = 0;
  std::optional<std::uint64_t> whole;

  auto sink = std::make_shared<AttemptFile>(file, hooks.unnamed, hooks.uncached);
  // With a speed limit every piece is written as it is let through, so that the bytes on disk
  // follow the limit.
  const std::size_t batch = hooks.limiter ? 0 : kWriteBatch;
  std::string pending;  // taken from the body and counted, not yet written
  std::string chunk;
  for (;;) {
    Expected<bool, net::TransportError> more = false;
    bool ended = false;  // by the request's steering: a pause or a cancel, not a failure
    if (!current.response) {
      // Everything came before a pause ended the request.
      if (whole && received >= *whole) break;
      auto steering = std::make_shared<net::TransferSteering>();
      if (hooks.attach) current.detach = hooks.attach(steering);
      asked_from = received;
      auto answer = co_await request_object(http, url, received, hooks.max_bytes, std::move(steering));
      if (!answer) co_return unexpected(std::move(answer.error()));
      if (answer->kind == ObjectAnswer::Kind::Complete) break;
      ended = answer->kind == ObjectAnswer::Kind::Ended;
      if (!ended) {
        current.response = std::move(answer->response);
        at = answer->starts_at;
        whole = answer->whole;
      }
    }
    if (!ended) {
      more = co_await current.response->read_chunk(chunk);
      ended = !more && more.error().kind() == net::TransportError::Kind::Ended;
    }
    // Ended by a pause (DownloadHandle::set_paused) before its answer or in its body, or a pause
    // came with a piece: either way the request is let go, and once the pause is over the next one
    // asks for the rest.
    if (ended || is_paused()) current.let_go();
    if (is_cancelled()) {
      co_await remove_file(rt, file);
      co_return unexpected(DownloadError::cancelled());
    }
    while (is_paused() && !is_cancelled()) co_await rt.sleep(kFragmentPollStep);
    if (is_cancelled()) {
      co_await remove_file(rt, file);
      co_return unexpected(DownloadError::cancelled());
    }
    if (ended) continue;
    if (!more) co_return unexpected(DownloadError::http(net::HttpClientError::request(more.error())));
    if (!*more) {
      // A server that caps its ranges ends an answer before the object's end: the rest is asked
      // for, as long as each answer brings something.
      if (whole && received < *whole && received > asked_from) {
        current.let_go();
        continue;
      }
      break;
    }
    if (at < received) {
      // A server that answers a range with the whole object sends again what was taken already.
      const auto again = static_cast<std::size_t>(std::min<std::uint64_t>(received - at, chunk.size()));
      at += again;
      chunk.erase(0, again);
      if (chunk.empty()) continue;
    }
    at += chunk.size();
    received += chunk.size();
    if (hooks.max_bytes && received > *hooks.max_bytes) {
      co_await remove_file(rt, file);
      co_return unexpected(DownloadError::http(
          fmt::format("Body of {} is longer than its listed {} bytes", expected_hash, *hooks.max_bytes)));
    }

    const std::size_t size = chunk.size();
    const std::uint64_t piece = piece_size(hooks, size);
    for (std::size_t offset = 0; offset < size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, piece));
      if (hooks.limiter) {
        // A chunk taken piece by piece at the limit's pace stops at a pause too, not at its end.
        if (offset > 0) {
          if (is_paused()) current.let_go();
          while (is_paused() && !is_cancelled()) co_await rt.sleep(kFragmentPollStep);
          if (is_cancelled()) {
            co_await remove_file(rt, file);
            co_return unexpected(DownloadError::cancelled());
          }
        }
        co_await take_bandwidth(rt, *hooks.limiter, n);
      }
      if (hooks.on_bytes) {
        if (auto counted = hooks.on_bytes(n); !counted) {
          co_await remove_file(rt, file);
          co_return unexpected(std::move(counted.error()));
        }
      }
      if (pending.empty() && n == size) {
        pending.swap(chunk);
      } else {
        pending.append(chunk, offset, n);
      }
      offset += n;
      if (pending.size() < batch) continue;
      auto write = [sink, data = std::string_view(pending)] { return sink->write(data); };
      if (const auto failed = co_await rt.blocking(std::move(write))) {
        co_return unexpected(write_error(file, expected_hash, *failed));
      }
      pending.clear();
    }
  }

  // Nothing more is asked: a pause or a cancel now has no request to end.
  current.let_go();
  auto finish = [sink, last = std::string_view(pending), expected = std::string_view(expected_hash),
                 on_verified = hooks.on_verified] { return sink->finish(last, expected, on_verified); };
  AttemptFile::Outcome done;
  if (received <= hooks.finish_here_up_to) {
    done = finish();
  } else {
    done = co_await rt.blocking(std::move(finish));
  }
  // The next objects of this thread are received into this one's storage.
  net::recycle_body_buffer(std::move(pending));
  net::recycle_body_buffer(std::move(chunk));
  if (done.write_failure) co_return unexpected(write_error(file, expected_hash, *done.write_failure));
  if (done.close_error != 0) {
    if (is_disk_full(done.close_error)) {
      KLOG_ERROR(kDownloaderLogTarget, "Disk full during flush for {}", util::shown_path(file).native());
      co_return unexpected(DownloadError::disk_full("Disk full during download - free up space and try again"));
    }
    co_return unexpected(io_error_of(done.close_error));
  }
  if (done.digest != expected_hash) co_return unexpected(DownloadError::hash_mismatch(expected_hash, done.digest));
  co_return Expected<void, DownloadError>{};
}

// ---- placing ----

namespace {

// A destination under the install folder: the folder it goes in (relative to the install folder,
// empty for the install folder itself) and its name there.
struct Target {
  std::string folder;
  std::string name;
  fs::path shown;  // under the install folder, for the log and the errors
};

// A target with its folder opened from the install folder name by name without following a link
// (a link standing where a folder belongs is removed and the folder made): the file is placed by
// its name in that open folder (or by `path()`, which reaches the open folder itself, for the
// calls that take only paths), so a link swapped in later on the way cannot lead it elsewhere.
// Open only while its file is placed: one content may stand at thousands of names.
struct OpenTarget {
  util::UniqueFd folder;
  const Target* target = nullptr;

  const char* name() const { return target->name.c_str(); }
  fs::path path() const { return util::fd_path(folder.get()) / target->name; }
};

Expected<OpenTarget, DownloadError> open_target(int install, const Target& target) {
  auto folder = util::open_folder_beneath(install, target.folder, true);
  if (!folder) return unexpected(io_error_of(folder.error()));
  return OpenTarget{std::move(*folder), &target};
}

Expected<util::UniqueFd, DownloadError> open_install_folder(const fs::path& install_dir) {
  util::UniqueFd install(::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!install) return unexpected(io_error_of(errno));
  return install;
}

// Lets the file be run: rwxr-xr-x whatever the mask it was made with. Opened without following a
// link, so that only the file just placed is changed.
Expected<void, DownloadError> make_executable(const OpenTarget& target) {
  const int fd = ::openat(target.folder.get(), target.name(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unexpected(io_error_of(errno));
  const int code = ::fchmod(fd, 0755) == 0 ? 0 : errno;
  ::close(fd);
  if (code != 0) return unexpected(io_error_of(code));
  return {};
}

// The destinations as targets under the install folder; a name that could leave it is refused.
Expected<std::vector<Target>, DownloadError> checked_targets(const std::vector<std::string>& destinations,
                                                             const InstallFolder& install_dir) {
  std::vector<Target> targets;
  targets.reserve(destinations.size());
  for (const std::string& destination : destinations) {
    std::string name = destination;
    if (!normalize_manifest_path(name)) {
      return unexpected(DownloadError::io(fmt::format("Refused to place a file at {}", destination)));
    }
    const fs::path relative = fs::path(name).lexically_normal();
    targets.push_back(
        Target{relative.parent_path().native(), relative.filename().native(), install_dir.shown() / relative});
  }
  return targets;
}

Expected<void, DownloadError> place_file(const fs::path& source, int install, const std::vector<Target>& targets,
                                         bool executable);

// Links the unnamed file `fd` at `target`, where nothing stands; whether it is linked.
bool link_at_new_name(int fd, const OpenTarget& target) {
  return ::linkat(fd, "", target.folder.get(), target.name(), AT_EMPTY_PATH) == 0;
}

// Closes the file just linked at `target`. A failed close (the system could not keep the data)
// takes the name away again: it was new, so the folder is as it was.
Expected<void, DownloadError> close_linked(int fd, const OpenTarget& target) {
  if (::close(fd) == 0 || errno == EINTR) return {};
  const int code = errno;
  ::unlinkat(target.folder.get(), target.name(), 0);
  return unexpected(io_error_of(code));
}

}  // namespace

InstallFolder::InstallFolder(const catalog::GameFolder& opened, fs::path shown)
    : dir_(opened.io()), shown_(std::move(shown)) {}

Expected<void, DownloadError> place_downloaded_file(const fs::path& source,
                                                    const std::vector<std::string>& destinations,
                                                    const InstallFolder& install_dir, bool executable) {
  if (destinations.empty()) return {};
  auto targets = checked_targets(destinations, install_dir);
  if (!targets) return unexpected(std::move(targets.error()));
  auto install = open_install_folder(install_dir.dir());
  if (!install) return unexpected(std::move(install.error()));
  return place_file(source, install->get(), *targets, executable);
}

Expected<void, DownloadError> place_verified_file(VerifiedFile& file, const std::vector<std::string>& destinations,
                                                  const InstallFolder& install_dir, bool executable) {
  if (file.unnamed_fd < 0) return place_downloaded_file(file.temp_path, destinations, install_dir, executable);
  const int fd = std::exchange(file.unnamed_fd, -1);
  if (destinations.size() == 1) {
    auto targets = checked_targets(destinations, install_dir);
    auto install = targets ? open_install_folder(install_dir.dir()) : unexpected(std::move(targets.error()));
    auto target = install ? open_target(install->get(), targets->front()) : unexpected(std::move(install.error()));
    if (!target || (executable && ::fchmod(fd, 0755) != 0)) {
      const int code = errno;
      ::close(fd);
      return unexpected(!target ? std::move(target.error()) : io_error_of(code));
    }
    if (link_at_new_name(fd, *target)) return close_linked(fd, *target);
  }
  if (const int code = name_and_close(fd, file.temp_path); code != 0) return unexpected(io_error_of(code));
  return place_downloaded_file(file.temp_path, destinations, install_dir, executable);
}

namespace {

// A folder standing where a file goes (the player's own, or the folder of another path of the
// manifest) is never replaced: said as what it is, not as the copy's "Invalid argument".
std::optional<DownloadError> folder_in_the_way(const OpenTarget& target) {
  struct stat st {};
  if (::fstatat(target.folder.get(), target.name(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return std::nullopt;
  return DownloadError::io(fmt::format("A folder is in the way of the game's file {}", target.target->shown.native()));
}

// Copies `source` to `target`: made beside `source` (in the temporary folder) and renamed over
// whatever stood at the name, which is replaced, never written through (a link, a hard link to a
// file elsewhere), and never shows half a copy. Two placements of one content at the same name
// (packs sharing a member) both succeed. Where the name is on another file system than the
// temporary folder, the copy is made at the name, after what stood there is removed.
Expected<void, DownloadError> copy_to_new_file(const fs::path& source, const OpenTarget& target) {
  static std::atomic<std::uint64_t> copies{0};
  const fs::path copy = source.native() + fmt::format(".copy-{}", copies.fetch_add(1));
  std::error_code ec;
  fs::remove(copy, ec);
  fs::copy_file(source, copy, fs::copy_options::none, ec);
  if (ec) return unexpected(io_error_of(ec.value()));
  if (::renameat(AT_FDCWD, copy.c_str(), target.folder.get(), target.name()) == 0) return {};
  const int code = errno;
  remove_quietly(copy);
  if (code != EXDEV) return unexpected(io_error_of(code));
  if (::unlinkat(target.folder.get(), target.name(), 0) != 0 && errno != ENOENT) {
    return unexpected(io_error_of(errno));
  }
  fs::copy_file(source, target.path(), fs::copy_options::none, ec);
  if (ec) return unexpected(io_error_of(ec.value()));
  return {};
}

// The file `source` at every target (a copy at all but the first, which gets the file itself),
// each made runnable when `executable`; one target's folder open at a time.
Expected<void, DownloadError> place_file(const fs::path& source, int install, const std::vector<Target>& targets,
                                         bool executable) {
  auto place = [&](const Target& target, bool last) -> Expected<void, DownloadError> {
    auto open = open_target(install, target);
    if (!open) return unexpected(std::move(open.error()));
    if (!last) {
      if (auto in_the_way = folder_in_the_way(*open)) return unexpected(std::move(*in_the_way));
      if (auto copied = copy_to_new_file(source, *open); !copied) return copied;
    } else if (::renameat(AT_FDCWD, source.c_str(), open->folder.get(), open->name()) != 0) {
      const int code = errno;
      if (auto in_the_way = folder_in_the_way(*open)) return unexpected(std::move(*in_the_way));
      KLOG_WARN(kDownloaderLogTarget, "Failed to move file to {}: {}", target.shown.native(),
                util::os_error_text(code));
      // The content is verified: it still goes into place by copy, or the item fails.
      if (auto copied = copy_to_new_file(source, *open); !copied) return copied;
      remove_quietly(source);
    }
    if (executable) return make_executable(*open);
    return {};
  };
  for (std::size_t i = 1; i < targets.size(); ++i) {
    if (auto placed = place(targets[i], false); !placed) return placed;
  }
  return place(targets.front(), true);
}

struct ArchiveReader {
  void operator()(struct archive* a) const noexcept { archive_read_free(a); }
};

DownloadError archive_error(struct archive* a) {
  const int code = archive_errno(a);
  const char* text = archive_error_string(a);
  if (text != nullptr) return DownloadError::io(text);
  return io_error_of(code != 0 ? code : EIO);
}

}  // namespace

Expected<void, DownloadError> unpack_pack_archive(const fs::path& archive, int destination) {
  std::unique_ptr<struct archive, ArchiveReader> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive.c_str(), 256 * 1024) != ARCHIVE_OK)
    return unexpected(archive_error(a.get()));
  std::string buffer(256 * 1024, '\0');
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return unexpected(archive_error(a.get()));
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw != nullptr ? raw : "";
    while (name.starts_with("./")) name.erase(0, 2);
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) continue;
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
      return unexpected(DownloadError::io(fmt::format("Pack member {} is a link or special file", name)));
    }
    // Members are named by their content; anything else could not be placed and is not written.
    if (!normalize_content_hash(name)) continue;
    const auto remove_member = [destination, &name] { ::unlinkat(destination, name.c_str(), 0); };
    // Made afresh in the open folder, never written through whatever stands at the name.
    remove_member();
    const int fd = ::openat(destination, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return unexpected(io_error_of(errno));
    auto file = HashingFile::adopt(fd);
    if (!file) return unexpected(io_error_of(file.error()));
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        remove_member();
        return unexpected(archive_error(a.get()));
      }
      if (const int code = (*file)->write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); code != 0) {
        remove_member();
        return unexpected(io_error_of(code));
      }
    }
    if (archive_entry_mtime_is_set(entry)) {
      const struct timespec times[2] = {
          {0, UTIME_OMIT},
          {static_cast<time_t>(archive_entry_mtime(entry)), static_cast<long>(archive_entry_mtime_nsec(entry))}};
      (void)::futimens((*file)->fd(), times);
    }
    if (const int code = (*file)->finish(); code != 0) {
      remove_member();
      return unexpected(io_error_of(code));
    }
    if (const std::string got = (*file)->digest(); got != name) {
      remove_member();
      return unexpected(DownloadError::hash_mismatch(name, got));
    }
  }
}

// ---- items ----

namespace {

// What one attempt counts while it runs.
struct AttemptFigures {
  std::uint64_t bytes = 0;
  std::uint64_t since_disk_check = 0;
  // The item's bytes counted in the progress by its earlier attempts and this one.
  std::shared_ptr<std::uint64_t> item_counted;
};

void report(const FragmentContext& ctx) {
  if (ctx.pacer) ctx.pacer->send();
}

Expected<void, DownloadError> count_bytes(const FragmentContext& ctx, const fs::path& file, AttemptFigures& figures,
                                          std::uint64_t n) {
  DownloadHandle& d = *ctx.download;
  figures.bytes += n;
  figures.since_disk_check += n;
  // An attempt after a failed one fetches again what was counted already: only what goes beyond
  // it is new, so the progress never goes back and never passes the total.
  std::uint64_t fresh = 0;
  if (figures.bytes > *figures.item_counted) {
    fresh = figures.bytes - *figures.item_counted;
    *figures.item_counted = figures.bytes;
  }
  const std::uint64_t downloaded = d.downloaded_bytes.fetch_add(fresh) + fresh;
  if (figures.since_disk_check >= kDiskCheckInterval) {
    figures.since_disk_check = 0;
    const std::uint64_t total = d.total_bytes.load();
    const std::uint64_t remaining = total > downloaded ? total - downloaded : 0;
    if (remaining > 0 && file.has_parent_path()) {
      // Measured at the temporary folder, named by the install folder the player chose.
      if (auto space = ensure_free_space(file.parent_path(), remaining, ctx.free_space, ctx.install_dir.shown());
          !space) {
        KLOG_WARN(kDownloaderLogTarget, "Disk space check failed mid-download: {}", space.error().display());
        return unexpected(std::move(space.error()));
      }
    }
  }
  if (ctx.pacer) ctx.pacer->counted();
  return {};
}

// A pack's own folder in the temporary folder, made (or opened) in that open folder without
// following a link: a link found at its name is the temporary folder's entry and is removed,
// never followed, and the folder made in its place. Whatever is swapped in at the name later, the
// members are written, placed and removed in the folder opened here.
struct PackFolder {
  util::UniqueFd temp;
  std::string name;
  util::UniqueFd members;
  util::FileId id;
};
Expected<PackFolder, DownloadError> open_pack_folder(const fs::path& temp_dir, std::string name) {
  util::UniqueFd temp(::open(temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!temp) return unexpected(io_error_of(errno));
  auto members = util::open_folder_beneath(temp.get(), name, true);
  if (!members) return unexpected(io_error_of(members.error()));
  const auto id = util::file_id_of(members->get());
  if (!id) return unexpected(io_error_of(errno));
  return PackFolder{std::move(temp), std::move(name), std::move(*members), *id};
}

// Puts a verified item in place: a file at its paths, a pack's members at theirs. Blocking.
Expected<void, DownloadError> place_item(const FragmentContext& ctx, const DownloadItem& item, VerifiedFile& verified) {
  if (!item.is_pack) return place_verified_file(verified, item.paths, ctx.install_dir, item.executable);
  // A pack is always made with a name (it is read back by name to be unpacked).
  const fs::path& file = verified.temp_path;
  // Each pack has a folder of its own: packs sharing a member, unpacked side by side, would
  // otherwise write the same file at once.
  auto folder = open_pack_folder(ctx.temp_dir, item.hash + ".d");
  if (!folder) return unexpected(std::move(folder.error()));
  auto place_members = [&]() -> Expected<void, DownloadError> {
    if (auto unpacked = unpack_pack_archive(file, folder->members.get()); !unpacked) return unpacked;
    // The members are moved from the open folder itself (its path in /proc reaches it).
    const fs::path members = util::fd_path(folder->members.get());
    for (const std::string& member : item.paths) {
      const auto found = ctx.file_index ? ctx.file_index->find(member) : FileIndex::const_iterator{};
      if (!ctx.file_index || found == ctx.file_index->end()) continue;
      const DownloadItem& file_of_member = found->second;
      if (auto placed =
              place_downloaded_file(members / member, file_of_member.paths, ctx.install_dir, file_of_member.executable);
          !placed) {
        return placed;
      }
    }
    return {};
  };
  auto placed = place_members();
  // Removed while its name still leads to the folder opened; anything else there stays.
  (void)util::remove_folder_at(folder->temp.get(), folder->name, folder->id, ctx.temp_dir / folder->name);
  if (placed) remove_quietly(file);
  return placed;
}

// download_fragment, also stopped by `stop` (the run's first failure elsewhere).
Task<Expected<void, DownloadError>> run_fragment(Runtime& rt, std::shared_ptr<const FragmentContext> ctx,
                                                 DownloadItem item, std::shared_ptr<const std::atomic<bool>> stop) {
  DownloadHandle& d = *ctx->download;
  const std::function<bool()> cancelled = [download = ctx->download, stop] {
    return download->cancelled.load() || (stop && stop->load());
  };
  if (cancelled()) co_return unexpected(DownloadError::cancelled());
  // Names come from a checked manifest; they are checked again before any path or URL is made.
  if (!is_content_hash(item.hash)) {
    co_return unexpected(DownloadError::io(fmt::format("Refused content name {}", item.hash)));
  }
  const fs::path file = ctx->temp_dir / item.hash;
  const std::string url = object_url(ctx->updater->content_root, d.game_uid, item.hash);
  Expected<void, DownloadError> placed;
  const auto item_counted = std::make_shared<std::uint64_t>(0);

  for (std::uint32_t attempt = 1;;) {
    // No new request goes out while the download is paused.
    while (d.paused.load() && !cancelled()) co_await rt.sleep(kFragmentPollStep);
    if (cancelled()) co_return unexpected(DownloadError::cancelled());

    KLOG_DEBUG(kDownloaderLogTarget, "Downloading hash: {}", item.hash);
    auto figures = std::make_shared<AttemptFigures>();
    figures->item_counted = item_counted;
    ObjectTransferHooks hooks;
    hooks.cancelled = cancelled;
    hooks.paused = [download = ctx->download] { return download->paused.load(); };
    hooks.limiter = d.limiter;
    hooks.max_bytes = item.size;
    hooks.attach = [download = ctx->download](std::shared_ptr<const net::TransferSteering> transfer) {
      const net::TransferSteering* key = transfer.get();
      download->attach(std::move(transfer));
      return std::function<void()>([download, key] { download->detach(key); });
    };
    hooks.on_bytes = [ctx, file, figures](std::uint64_t n) { return count_bytes(*ctx, file, *figures, n); };
    // Placed in the job that verified the file. A failure to place is not the object's: it ends
    // the item without another attempt.
    hooks.on_verified = [&ctx, &item, &placed](VerifiedFile& verified) { placed = place_item(*ctx, item, verified); };
    // A pack is unpacked on the blocking pool, whatever its size.
    if (!item.is_pack) {
      hooks.finish_here_up_to = kSmallObject;
      hooks.unnamed = ctx->unnamed_files;
      hooks.uncached = item.size >= kUncachedFrom;
    }

    auto fetched = co_await fetch_object_to_file(rt, ctx->updater->http, url, file, item.hash, std::move(hooks));
    if (fetched) {
      KLOG_DEBUG(kDownloaderLogTarget, "Hash {} downloaded and verified", item.hash);
      reset_retry_state(d);
      break;
    }
    DownloadError error = std::move(fetched.error());
    if (error.kind() == DownloadError::Kind::Cancelled) co_return unexpected(std::move(error));
    if (attempt < kFragmentMaxAttempts) {
      const auto wait = fragment_retry_wait(attempt, ctx->retry_base);
      record_retry(d, fmt::format("Retry {}/{}: {}", attempt, kFragmentMaxAttempts, error.display()), error, attempt);
      KLOG_WARN(kDownloaderLogTarget, "Fragment {} attempt {} failed, retrying in {}: {}", item.hash, attempt,
                net::format_backoff(static_cast<std::uint64_t>(wait.count())), error.display());
      report(*ctx);
      if (auto waited = co_await wait_unless_cancelled(rt, wait, cancelled); !waited) {
        co_return unexpected(std::move(waited.error()));
      }
      co_await remove_file(rt, file);
      ++attempt;
      continue;
    }
    record_retry(d, fmt::format("Max retries ({}) exceeded: {}", kFragmentMaxAttempts, error.display()), error,
                 attempt);
    report(*ctx);
    KLOG_ERROR(kDownloaderLogTarget, "Fragment {} failed after {} attempts: {}", item.hash, kFragmentMaxAttempts,
               error.display());
    co_return unexpected(std::move(error));
  }

  if (!placed) co_return placed;
  if (ctx->on_placed) ctx->on_placed(item);
  co_return Expected<void, DownloadError>{};
}

struct FragmentRun {
  std::vector<DownloadItem> items;
  std::atomic<std::size_t> next{0};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::size_t> lanes_left{0};
  // Held until the last lane ends; the run's caller waits on it.
  runtime::LoadLatch lanes_done;
  runtime::LoadLatch::Ticket lanes_running;
  std::mutex mu;
  std::optional<DownloadError> first_error;
  // Set once no lane is under way; the progress ticker then ends, and the run waits for it.
  std::atomic<bool> over{false};
  runtime::LoadLatch ticker_done;

  void fail(DownloadError error) {
    std::lock_guard lock(mu);
    if (!first_error) first_error = std::move(error);
    stop->store(true);
  }
};

Task<void> run_lane(Runtime& rt, std::shared_ptr<const FragmentContext> ctx, std::shared_ptr<FragmentRun> run) {
  for (;;) {
    if (run->stop->load()) break;
    const std::size_t i = run->next.fetch_add(1);
    if (i >= run->items.size()) break;
    std::optional<DownloadError> failure;
    try {
      // Each item is taken by one lane only: it is moved out, not copied.
      auto done = co_await run_fragment(rt, ctx, std::move(run->items[i]), run->stop);
      if (!done) failure = std::move(done.error());
    } catch (const std::exception& e) {
      failure = DownloadError::io(e.what());
    }
    if (failure) run->fail(std::move(*failure));
  }
  if (run->lanes_left.fetch_sub(1) == 1) run->lanes_running.finish();
}

// Sends the figures every 100 ms or so while the run goes on, also when bytes come in bursts (a
// speed limit, a slow or stalled server) or not at all (a retry wait): the speed then falls as it
// does. While the download is paused, only the bytes its transfers took before they stopped.
Task<void> run_progress_ticker(Runtime& rt, std::shared_ptr<const FragmentContext> ctx,
                               std::shared_ptr<FragmentRun> run, runtime::LoadLatch::Ticket running) {
  // The ticket opens a latch of the run's. A runtime stopped while the ticker sleeps drops this
  // frame unfinished, and the frame's parameters go in no order the ticket can rely on: held in
  // a local, it goes first, while the run is still there.
  runtime::LoadLatch::Ticket held = std::move(running);
  while (!run->over.load()) {
    co_await rt.sleep(kFragmentPollStep);
    if (run->over.load()) break;
    if (ctx->download->paused.load()) {
      ctx->pacer->held();
    } else {
      ctx->pacer->counted();
    }
  }
  held.finish();
}

// The context with its progress throttle, made from its on_progress when it has none.
std::shared_ptr<const FragmentContext> with_pacer(std::shared_ptr<const FragmentContext> ctx) {
  if (ctx->pacer || !ctx->on_progress) return ctx;
  auto paced = std::make_shared<FragmentContext>(*ctx);
  paced->pacer = std::make_shared<DownloadProgressPacer>(paced->download, paced->on_progress);
  return paced;
}

}  // namespace

Task<Expected<void, DownloadError>> download_fragment(Runtime& rt, std::shared_ptr<const FragmentContext> ctx,
                                                      DownloadItem item) {
  co_return co_await run_fragment(rt, with_pacer(std::move(ctx)), std::move(item), nullptr);
}

Task<Expected<void, DownloadError>> poll_fragment_downloads(Runtime& rt, std::shared_ptr<const FragmentContext> ctx,
                                                            std::vector<DownloadItem> items) {
  ctx = with_pacer(std::move(ctx));
  auto run = std::make_shared<FragmentRun>();
  run->items = std::move(items);
  const std::size_t lanes =
      std::min<std::size_t>(std::max<std::uint64_t>(ctx->download->concurrency, 1), run->items.size());
  run->lanes_left = lanes;
  run->lanes_running = run->lanes_done.begin();
  if (lanes == 0) run->lanes_running.finish();
  // The lanes run on transfer threads of their own, a few lanes each: an item's request, its
  // answer and the writing of a small body then stay on one thread, while the threads side by
  // side keep the wall time of many small files down.
  const auto threads = rt.transfer_executors(static_cast<unsigned>(std::min(lanes, kTransferThreads)));
  for (std::size_t i = 0; i < lanes; ++i)
    rt.spawn(threads[i % threads.size()], "fragment download", run_lane(rt, ctx, run));
  if (ctx->pacer && lanes > 0) {
    rt.spawn("download progress", run_progress_ticker(rt, ctx, run, run->ticker_done.begin()));
  }
  // The lanes see a failure at their next step; the run ends once none is under way, and once its
  // ticker has stopped: no figures of it come after the run's own last ones.
  co_await run->lanes_done.wait();
  run->over = true;
  co_await run->ticker_done.wait();
  std::lock_guard lock(run->mu);
  if (run->first_error) co_return unexpected(std::move(*run->first_error));
  co_return Expected<void, DownloadError>{};
}

}  // namespace kestro::gamefiles
