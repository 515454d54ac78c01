#include "core/instances/game_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/process_table.hpp"

namespace kestro::instances {

namespace {

class SpawnSetup {
 public:
  explicit SpawnSetup(const std::string& working_directory) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
    ok_ = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
          ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
          ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
          ::posix_spawn_file_actions_addchdir_np(&actions_, working_directory.c_str()) == 0 &&
          // Whatever a library of the launcher opened without close-on-exec stays behind too.
          ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ok_ =
        ok_ && ::posix_spawnattr_setpgroup(&attr_, 0) == 0 && ::posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
        ::posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const noexcept { return ok_; }
  const posix_spawn_file_actions_t* actions() const noexcept { return &actions_; }
  const posix_spawnattr_t* attr() const noexcept { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Through the system calls: the C library's own declarations of these are not usable from C++
// on every system we build on.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Whether the process is this user's and its environment holds the entry `mark` ("NAME=value").
bool carries_mark(pid_t pid, std::string_view mark) {
  const std::string dir = fmt::format("/proc/{}", pid);
  struct stat owner {};
  if (::stat(dir.c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) return false;
  const int fd = ::open((dir + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Entries are NUL-terminated: searched with a NUL on each side, so that no longer entry that
  // merely ends with the mark counts.
  std::string entries(1, '\0');
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) entries.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (n < 0) return false;
  std::string needle(1, '\0');
  needle.append(mark);
  needle.push_back('\0');
  return entries.find(needle) != std::string::npos;
}

using platform::ProcStat;

struct Found {
  pid_t pid;
  ProcStat stat;
};

}  // namespace

std::string exit_status_text(const ExitStatus& status) {
  if (status.kind == ExitStatus::Kind::Signalled) return fmt::format("signal: {}", status.value);
  const auto code = static_cast<std::uint32_t>(status.value);
  if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

Expected<std::shared_ptr<GameProcess>, int> GameProcess::spawn(const SpawnRequest& request) {
  std::vector<char*> argv;
  argv.reserve(request.arguments.size() + 2);
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& a : request.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(request.environment.size() + 1);
  for (const auto& e : request.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  SpawnSetup setup(request.working_directory);
  if (!setup.ok()) return unexpected(ENOMEM);
  pid_t pid = 0;
  // glibc reports a failed exec (missing program, no permission, bad folder) as the result.
  if (const int rc =
          ::posix_spawn(&pid, request.program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
      rc != 0) {
    return unexpected(rc);
  }
  // The child is ours and not reaped, so its pid cannot have been reused yet.
  const int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return unexpected(error);
  }
  return std::shared_ptr<GameProcess>(
      new GameProcess(pid, pidfd, process_start_time(pid).value_or(0), request.tree_mark, false));
}

Expected<std::shared_ptr<GameProcess>, int> GameProcess::adopt(pid_t pid, std::uint64_t start_time,
                                                               std::string tree_mark) {
  if (pid <= 0) return unexpected(ESRCH);
  const int pidfd = open_pidfd(pid);
  if (pidfd < 0) return unexpected(errno);
  // Read after the pidfd is open: if it is still the process that started then, the pidfd names
  // it for good.
  if (process_start_time(pid) != start_time) {
    ::close(pidfd);
    return unexpected(ESRCH);
  }
  auto process = std::shared_ptr<GameProcess>(new GameProcess(pid, pidfd, start_time, std::move(tree_mark), true));
  if (process->exited()) return unexpected(ESRCH);
  return process;
}

GameProcess::~GameProcess() { ::close(pidfd_); }

bool GameProcess::exited() const {
  pollfd p{pidfd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

Expected<ExitStatus, int> GameProcess::exit_status() const {
  if (adopted_) return unexpected(ECHILD);
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOWAIT) != 0) return unexpected(errno);
  if (info.si_code == CLD_EXITED) return ExitStatus{ExitStatus::Kind::Exited, info.si_status};
  return ExitStatus{ExitStatus::Kind::Signalled, info.si_status};
}

void GameProcess::finish() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) != 0 && errno == EINTR) {
  }
  reaped_ = true;
}

Expected<void, int> GameProcess::kill_tree() {
  std::lock_guard lock(mu_);
  if (reaped_) return {};
  // Found first: once the game is killed, its children move to another parent and can no
  // longer be told apart from strangers.
  std::vector<int> descendants = open_descendant_pidfds(pid_, tree_mark_);
  int error = 0;
  // The game is not reaped, so the group id (its pid) is still its group's. A game taken back
  // is reaped by another parent the moment it ends, and its pid may go to a stranger: its
  // group is reached through its descendants and its tree mark only.
  if (!adopted_ && ::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) error = errno;
  // The game itself, should it have moved to another group.
  if (send_signal(pidfd_, SIGKILL) != 0 && errno != ESRCH && error == 0) error = errno;
  for (const int fd : descendants) {
    if (send_signal(fd, SIGKILL) != 0 && errno != ESRCH && error == 0) error = errno;
    ::close(fd);
  }
  if (error != 0) return unexpected(error);
  return {};
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  const auto stat = platform::read_proc_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start_time;
}

std::vector<int> open_descendant_pidfds(pid_t pid, std::string_view tree_mark) {
  std::unordered_map<pid_t, std::vector<Found>> children;
  std::vector<Found> marked;
  const pid_t self = ::getpid();
  platform::for_each_process([&](pid_t p, const ProcStat& st) {
    children[st.ppid].push_back({p, st});
    if (!tree_mark.empty() && p != pid && p != self && carries_mark(p, tree_mark)) marked.push_back({p, st});
  });
  std::vector<int> out;
  std::unordered_set<pid_t> taken{pid};
  std::deque<pid_t> queue{pid};
  // Opened only while it is still the process that was read, not one that took its pid meanwhile.
  const auto take = [&](const Found& found) {
    if (!taken.insert(found.pid).second) return;
    const int fd = open_pidfd(found.pid);
    if (fd < 0) return;
    const auto again = platform::read_proc_stat(found.pid);
    if (!again || again->ppid != found.stat.ppid || again->start_time != found.stat.start_time) {
      ::close(fd);
      return;
    }
    out.push_back(fd);
    queue.push_back(found.pid);
  };
  for (const Found& found : marked) take(found);
  while (!queue.empty()) {
    const pid_t parent = queue.front();
    queue.pop_front();
    const auto it = children.find(parent);
    if (it == children.end()) continue;
    for (const Found& child : it->second) take(child);
  }
  return out;
}

}  // namespace kestro::instances
