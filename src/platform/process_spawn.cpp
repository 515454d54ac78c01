/*
 * Starts programs with posix_spawnp and arranges for their reaping. spawn_detached and
 * spawn_and_watch share start, which builds the arguments, the environment and the redirections;
 * both then pass the pid to reap_later, the second only if its program outlives the patience.
 * reap_later prefers a pidfd waited on asynchronously and falls back to a blocking waitpid.
 * InheritedChildren gathers pidfds of the children present when take runs, and reap_on hands them
 * to the same pidfd task.
 */
#include "platform/process_spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include <cerrno>
#include <utility>

#include "core/log/log.hpp"
#include "platform/child_env.hpp"
#include "platform/process_table.hpp"

namespace kestro::platform {

namespace {

constexpr std::string_view kProcessTarget = "kestro_launcher_lib::process";

// How often spawn_and_watch looks whether its program has ended.
constexpr std::chrono::milliseconds kWatchPeriod{20};

// Made through syscall, so no C library wrapper is needed; where the headers lack the number it
// fails with ENOSYS, as an old kernel would, and callers fall back or skip the child.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// A pidfd turns readable when its process ends; waiting on it costs no thread. Reaped through the
// pidfd, which names that process alone even once another reaper was first.
Task<void> reap_when_readable(Runtime& rt, int pidfd) {
  // Takes ownership of pidfd and closes it when the coroutine ends.
  asio::posix::stream_descriptor fd(rt.executor(), pidfd);
  boost::system::error_code ec;
  co_await fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  siginfo_t info{};
  // WNOHANG keeps this from blocking the executor; if another reaper was first, waitid fails and
  // the result is ignored.
  if (!ec) ::waitid(P_PIDFD, static_cast<id_t>(fd.native_handle()), &info, WEXITED | WNOHANG);
}

// Kernels without pidfds: a blocking wait on the blocking pool.
Task<void> reap_blocking(Runtime& rt, pid_t pid) {
  auto wait = [pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  co_await rt.blocking(std::move(wait));
}

// The opens run in the child, so the launcher's own descriptors 0 and 1 stay as they are.
class SpawnActions {
 public:
  SpawnActions() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

namespace {

// Starts `program` as spawn_detached describes; nothing reaps it yet.
Expected<pid_t, util::IoError> start(const std::string& program, const std::vector<std::string>& args) {
  // argv and envp only point into program, args and env, which must stay alive and unchanged until
  // posix_spawnp returns. The two extra slots hold the program name and the closing null.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The launcher's own secrets are not handed on.
  std::vector<std::string> env = child_environment();
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnActions actions;
  pid_t pid = 0;
  // glibc reports a failed exec (program missing, not executable) as the result of the call.
  if (int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data()); rc != 0) {
    return unexpected(util::IoError::from_errno(rc));
  }
  return pid;
}

void reap_later(Runtime& rt, const std::string& program, pid_t pid) {
  // pidfd_open sets close-on-exec itself.
  if (int pidfd = open_pidfd(pid); pidfd >= 0) {
    rt.spawn("reap " + program, reap_when_readable(rt, pidfd));
  } else {
    rt.spawn("reap " + program, reap_blocking(rt, pid));
  }
}

}  // namespace

// The pid names the child only until the reaping task has collected it; after that the number may
// be reused.
Expected<pid_t, util::IoError> spawn_detached(Runtime& rt, const std::string& program,
                                              const std::vector<std::string>& args) {
  auto pid = start(program, args);
  if (pid) reap_later(rt, program, *pid);
  return pid;
}

Task<Expected<std::optional<int>, util::IoError>> spawn_and_watch(Runtime& rt, std::string program,
                                                                  std::vector<std::string> args,
                                                                  std::chrono::milliseconds patience) {
  auto pid = start(program, args);
  if (!pid) co_return unexpected(std::move(pid.error()));
  const auto until = std::chrono::steady_clock::now() + patience;
  while (true) {
    int status = 0;
    // Asked before the deadline is checked, so even a patience of zero gets one look.
    const pid_t ended = ::waitpid(*pid, &status, WNOHANG);
    if (ended == *pid) {
      // A program ended by SIGKILL, signal 9, answers 128 + 9 = 137; one that calls exit(3)
      // answers 3.
      co_return std::optional<int>(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    // No such child is left, as when another reaper collected it: the status is lost and nothing
    // remains to reap.
    if (ended < 0 && errno != EINTR) co_return std::optional<int>();
    if (std::chrono::steady_clock::now() >= until) break;
    co_await rt.sleep(kWatchPeriod);
  }
  reap_later(rt, program, *pid);
  co_return std::optional<int>();
}

InheritedChildren InheritedChildren::take() {
  InheritedChildren children;
  const pid_t self = ::getpid();
  for_each_process([&](pid_t pid, const ProcStat& stat) {
    if (stat.ppid != self) return;
    // A child not reaped yet keeps its pid, so the pidfd is this child's.
    if (const int pidfd = open_pidfd(pid); pidfd >= 0) children.pidfds_.push_back(pidfd);
  });
  return children;
}

InheritedChildren::InheritedChildren(InheritedChildren&& other) noexcept : pidfds_(std::move(other.pidfds_)) {
  other.pidfds_.clear();
}

InheritedChildren& InheritedChildren::operator=(InheritedChildren&& other) noexcept {
  if (this != &other) {
    for (const int fd : pidfds_) ::close(fd);
    pidfds_ = std::move(other.pidfds_);
    other.pidfds_.clear();
  }
  return *this;
}

InheritedChildren::~InheritedChildren() {
  for (const int fd : pidfds_) ::close(fd);
}

void InheritedChildren::reap_on(Runtime& rt) {
  if (pidfds_.empty()) return;
  KLOG_INFO(kProcessTarget, "{} processes of the replaced program image are reaped once they end", pidfds_.size());
  // Each task's stream descriptor now owns the pidfd, so the list is cleared lest the destructor
  // close it a second time.
  for (const int pidfd : pidfds_) rt.spawn("reap an inherited child", reap_when_readable(rt, pidfd));
  pidfds_.clear();
}

}  // namespace kestro::platform
