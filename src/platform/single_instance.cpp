/*
 * Settles which start of the program is the running instance and carries later starts to it. claim
 * alternates between try_claim, which locks or binds the address and listens, and try_hand_over,
 * which sends one JSON message to the holder and waits for its answer. On the holder, serve starts
 * a thread: serve_loop waits on the socket and a wake pipe and gives each connection to serve_one,
 * which checks the peer, decodes, answers and runs the callback. Descriptors start out in Fd
 * wrappers and end up owned by SingleInstance, whose destructor stops the thread before closing
 * them.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/util/io_error.hpp"

namespace kestro::platform {

namespace {

constexpr std::string_view kSingleInstanceTarget = "webview_shell::single_instance";
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr int kReadTimeoutMs = 2000;
constexpr int kAckTimeoutMs = 5000;
constexpr std::string_view kAck = "ok\n";

// Owns one descriptor and closes it when destroyed, so the early returns below need no clean-up. A
// move leaves -1 in the source, which keeps a descriptor from being closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string failure(std::string_view what, int code) { return fmt::format("{}: {}", what, util::os_error_text(code)); }

bool abstract_form(const InstanceAddress& a) { return a.socket_path.empty(); }

// Returns the length that bind and connect need. The abstract form counts exact bytes, because
// trailing NULs would become part of the name: "abc" gives 2 + 1 + 3 = 6. A path ends at the first
// NUL of the zeroed struct, so there the whole size will do.
socklen_t socket_address(const InstanceAddress& a, sockaddr_un& out) {
  std::memset(&out, 0, sizeof out);
  out.sun_family = AF_UNIX;
  if (abstract_form(a)) {
    // The leading NUL puts the name in the abstract namespace; it is not NUL-terminated.
    const std::size_t n = std::min(a.abstract_name.size(), sizeof out.sun_path - 1);
    std::memcpy(out.sun_path + 1, a.abstract_name.data(), n);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  }
  const std::string path = a.socket_path.string();
  std::memcpy(out.sun_path, path.data(), std::min(path.size(), sizeof out.sun_path - 1));
  return static_cast<socklen_t>(sizeof out);
}

// The kernel supplies these credentials; the peer does not send them.
Expected<uid_t, std::string> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return unexpected(failure("Failed to read the peer's identity", errno));
  return cred.uid;
}

// `lock` stays at -1 in the abstract form, where the bound name is itself the claim.
struct Claimed {
  Fd listen;
  Fd lock;
};

// The claim when it is free; none when another process holds it.
Expected<std::optional<Claimed>, std::string> try_claim(const InstanceAddress& address) {
  Fd lock;
  if (!abstract_form(address)) {
    // O_CLOEXEC matters for the claim: a program started from here would otherwise inherit the
    // descriptor and keep the lock after this process ends.
    lock = Fd(::open(address.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return unexpected(failure(fmt::format("Failed to open {}", address.lock_path.string()), errno));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::optional<Claimed>{};
      return unexpected(failure("Failed to lock the instance", errno));
    }
    // Whoever held the claim before is gone; its socket file may still be there.
    if (::unlink(address.socket_path.c_str()) != 0 && errno != ENOENT) {
      return unexpected(failure(fmt::format("Failed to remove {}", address.socket_path.string()), errno));
    }
  }
  Fd listen(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listen.get() < 0) return unexpected(failure("Failed to create the instance socket", errno));
  sockaddr_un sa;
  const socklen_t len = socket_address(address, sa);
  if (::bind(listen.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    // In the abstract form the bind is the test for a holder. In the path form the lock is already
    // won and the old file removed, so an address in use is a real error.
    if (errno == EADDRINUSE && abstract_form(address)) return std::optional<Claimed>{};
    return unexpected(failure("Failed to bind the instance socket", errno));
  }
  if (::listen(listen.get(), 8) != 0) return unexpected(failure("Failed to listen on the instance socket", errno));
  return std::optional<Claimed>(Claimed{std::move(listen), std::move(lock)});
}

// One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a peer that hung up
// an ordinary error instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side, `limit` bytes or the time-out; false on the last two and
// on errors.
bool read_to_end(int fd, std::string& out, std::size_t limit, int timeout_ms) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The time-out starts anew with each wait, so it bounds a silence and not the whole read.
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // A total of exactly `limit` bytes passes; a chunk that would exceed it is not appended.
    if (out.size() + static_cast<std::size_t>(n) > limit) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// True once the holder acknowledged; false when nobody listens yet (to be tried again).
Expected<bool, std::string> try_hand_over(const InstanceAddress& address, const std::string& message) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return unexpected(failure("Failed to create a socket", errno));
  sockaddr_un sa;
  const socklen_t len = socket_address(address, sa);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return false;
    return unexpected(failure("Failed to reach the running instance", errno));
  }
  auto uid = peer_uid(fd.get());
  if (!uid) return unexpected(uid.error());
  // Checked before sending, so that arguments and folder do not reach another user's process.
  if (*uid != ::geteuid()) return unexpected(fmt::format("The instance socket belongs to another user (uid {})", *uid));
  // Closing the write side marks the end of the message: the holder reads until then and would
  // otherwise run into its time-out. The read side stays open for the answer.
  if (!send_all(fd.get(), message) || ::shutdown(fd.get(), SHUT_WR) != 0) {
    return unexpected(failure("Failed to hand the start over", errno));
  }
  std::string ack;
  if (!read_to_end(fd.get(), ack, 16, kAckTimeoutMs) || ack != kAck) {
    return unexpected(std::string("The running instance did not acknowledge the hand-over"));
  }
  return true;
}

// The two keys must match those decode looks up. A byte that is not valid UTF-8 arrives as U+FFFD,
// so such an argument is not received exactly as given.
std::string encode(const HandOver& self) {
  nlohmann::json doc = {{"args", self.args}, {"cwd", self.cwd}};
  // Arguments need not be UTF-8; a stray byte must not stop the hand-over.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<HandOver> decode(const std::string& text) {
  // With exceptions off, bad JSON becomes a discarded value, which the object test rejects too.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto args = doc.find("args");
  const auto cwd = doc.find("cwd");
  if (args == doc.end() || !args->is_array() || cwd == doc.end() || !cwd->is_string()) return std::nullopt;
  HandOver out;
  for (const auto& a : *args) {
    // One argument of another type voids the whole message, so a shortened list is never passed
    // on.
    if (!a.is_string()) return std::nullopt;
    out.args.push_back(a.get<std::string>());
  }
  out.cwd = cwd->get<std::string>();
  return out;
}

}  // namespace

InstanceAddress instance_address(std::string_view app_id) {
  InstanceAddress out;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative folder would mean different places to starts with different working folders, and
  // they would not find each other.
  if (runtime && *runtime == '/') {
    std::error_code ec;
    const std::filesystem::path dir(runtime);
    const auto socket = dir / fmt::format("{}.sock", app_id);
    // sun_path holds 108 bytes on Linux, so a path of up to 107 fits with its NUL; a longer one
    // would be cut short by socket_address.
    if (std::filesystem::is_directory(dir, ec) && socket.string().size() < sizeof(sockaddr_un::sun_path)) {
      out.socket_path = socket;
      out.lock_path = dir / fmt::format("{}.lock", app_id);
      return out;
    }
  }
  out.abstract_name = fmt::format("{}-single-instance-{}", app_id, ::geteuid());
  return out;
}

Expected<SingleInstance::Claim, std::string> SingleInstance::claim(const InstanceAddress& address, const HandOver& self,
                                                                   std::chrono::milliseconds patience) {
  const std::string message = encode(self);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // The claim is tried first in each round, so this process takes over if the holder ends
  // meanwhile. The deadline is read after both attempts: even zero patience gets one full round.
  for (;;) {
    auto claimed = try_claim(address);
    if (!claimed) return unexpected(claimed.error());
    if (*claimed) {
      Claim out;
      // release keeps the Fd wrappers from closing what the new instance now owns.
      out.primary.reset(new SingleInstance(address, (*claimed)->listen.release(), (*claimed)->lock.release()));
      return out;
    }
    auto handed = try_hand_over(address, message);
    if (!handed) return unexpected(handed.error());
    if (*handed) return Claim{nullptr, true};
    // The holder is between taking the claim and listening, or on its way out.
    if (std::chrono::steady_clock::now() >= deadline) {
      return unexpected(std::string("The running instance does not listen on its socket"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SingleInstance::SingleInstance(InstanceAddress address, int listen_fd, int lock_fd)
    : address_(std::move(address)), listen_fd_(listen_fd), lock_fd_(lock_fd) {}

SingleInstance::~SingleInstance() {
  // The byte wakes serve_loop from a poll without time-out. The descriptors may be closed only
  // after the join, as the thread uses them until then; for the same reason the callback must not
  // destroy this object, since the thread would be joining itself.
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!::write(wake_fds_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
  }
  ::close(listen_fd_);
  // The socket file goes while the lock is still held, so it never removes a successor's.
  if (!abstract_form(address_)) ::unlink(address_.socket_path.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SingleInstance::serve(std::function<void(HandOver)> on_hand_over) {
  if (thread_.joinable()) return;
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    KLOG_ERROR(kSingleInstanceTarget, "Cannot serve second starts: {}", util::os_error_text(errno));
    return;
  }
  // Stored before the thread starts, because the thread reads it without a lock.
  on_hand_over_ = std::move(on_hand_over);
  thread_ = std::thread([this] { serve_loop(); });
}

void SingleInstance::serve_loop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      KLOG_ERROR(kSingleInstanceTarget, "Stopped serving second starts: {}", util::os_error_text(errno));
      return;
    }
    // Tested before the socket, so a stop wins over connections still waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // The connection closes at the end of this turn, after serve_one has returned, and that close
    // ends the read on the other side. Connections are taken one at a time, so callback runs do
    // not overlap.
    Fd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() >= 0) serve_one(conn.get());
  }
}

void SingleInstance::serve_one(int fd) {
  auto uid = peer_uid(fd);
  if (!uid || *uid != ::geteuid()) {
    KLOG_WARN(kSingleInstanceTarget, "Refused a hand-over from another user{}",
              uid ? fmt::format(" (uid {})", *uid) : std::string());
    return;
  }
  std::string text;
  std::optional<HandOver> message;
  if (read_to_end(fd, text, kMaxMessage, kReadTimeoutMs)) message = decode(text);
  if (!message) {
    KLOG_WARN(kSingleInstanceTarget, "Refused a malformed hand-over");
    return;
  }
  (void)send_all(fd, kAck);
  KLOG_DEBUG(kSingleInstanceTarget, "A second start was handed over ({} arguments)", message->args.size());
  // An exception that left the thread would terminate the program; one derived from std::exception
  // is logged and serving goes on.
  try {
    on_hand_over_(std::move(*message));
  } catch (const std::exception& e) {
    KLOG_ERROR(kSingleInstanceTarget, "Handling a second start failed: {}", e.what());
  }
}

}  // namespace kestro::platform
