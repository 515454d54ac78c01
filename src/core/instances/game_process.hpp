#pragma once

// A started game process, followed through its pidfd rather than its bare pid: a pid can be
// handed to another process once the game has been reaped, a pidfd always names the game.
//
// The game runs in a process group of its own. It is reaped only once its instance has been
// handled (finish()), so until then its pid, and with it the group id, stays taken and a
// signal to the group cannot reach a stranger.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/expected.hpp"

namespace kestro::instances {

// How a game process ended.
struct ExitStatus {
  enum class Kind : std::uint8_t { Exited, Signalled };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code, or the signal number
};

// "exit code: 3" (hexadecimal with "0x" when the code's top bit is set), or "signal: 9".
std::string exit_status_text(const ExitStatus& status);

struct SpawnRequest {
  std::string program;
  std::vector<std::string> arguments;  // after the program name
  std::string working_directory;
  std::vector<std::string> environment;  // "NAME=value", the whole environment
  // One entry of `environment` that names this game alone: its descendants inherit it, so the
  // ones that left its tree (a double fork hands them to another parent) are still found by it.
  std::string tree_mark;
};

class GameProcess {
 public:
  // Starts the program: never through a shell; standard input, output and error on /dev/null
  // (a game that writes a lot never blocks on a pipe nobody reads); no descriptor of the
  // launcher beyond those three; signal mask and dispositions reset; a process group of its own.
  // Fails with the errno of the failed start.
  static Expected<std::shared_ptr<GameProcess>, int> spawn(const SpawnRequest& request);

  // Takes back a game an earlier run of the launcher started: the process `pid`, when it runs and
  // started at `start_time` (clock ticks after boot, as /proc gives it), so that a pid handed to
  // another process since is never taken for the game. It is not the launcher's child: its exit
  // is seen, its status is not, and nothing reaps it here. ESRCH when it is not that process.
  static Expected<std::shared_ptr<GameProcess>, int> adopt(pid_t pid, std::uint64_t start_time, std::string tree_mark);

  GameProcess(const GameProcess&) = delete;
  GameProcess& operator=(const GameProcess&) = delete;
  ~GameProcess();

  pid_t pid() const noexcept { return pid_; }
  // When the process started, in clock ticks after boot (0 when it could not be read).
  std::uint64_t start_time() const noexcept { return start_time_; }
  // Taken back from an earlier run rather than started by this one.
  bool adopted() const noexcept { return adopted_; }
  // The pidfd (close-on-exec), for waiting until it turns readable: the process has ended.
  int pidfd() const noexcept { return pidfd_; }

  // Whether the process has ended (its pidfd is readable), without reaping it.
  bool exited() const;
  // The exit status of an ended process, without reaping it; the errno when it cannot be read
  // (ECHILD for a process taken back).
  Expected<ExitStatus, int> exit_status() const;
  // Reaps the ended process. Afterwards the process is gone for every other operation.
  void finish();

  // Kills the process, its process group, every descendant that has left the group, and every
  // process of ours that carries the tree mark, with its descendants (all found before the kill,
  // each signalled through a pidfd of its own). An already ended process is no error; the error
  // is the errno of a signal that could not be sent (EPERM, say).
  Expected<void, int> kill_tree();

 private:
  GameProcess(pid_t pid, int pidfd, std::uint64_t start_time, std::string tree_mark, bool adopted)
      : pid_(pid), pidfd_(pidfd), start_time_(start_time), tree_mark_(std::move(tree_mark)), adopted_(adopted) {}

  const pid_t pid_;
  const int pidfd_;
  const std::uint64_t start_time_;
  const std::string tree_mark_;
  const bool adopted_;
  mutable std::mutex mu_;
  bool reaped_ = false;
};

// When the process `pid` started, in clock ticks after boot; none when it does not run.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// The descendants of `pid` (children, their children, ...) as found in /proc now, and, when
// `tree_mark` is not empty, every other process of this user whose environment holds that entry
// and the descendants of those; each with a pidfd opened on it and checked to still be the
// process that was found. The caller closes them.
std::vector<int> open_descendant_pidfds(pid_t pid, std::string_view tree_mark = {});

}  // namespace kestro::instances
