#pragma once

// Only processes the launcher started may use the games' RPC. For each connection the peer's
// process is found (the loopback socket's inode in the kernel's TCP table, then the processes
// whose descriptor tables hold it) and must be a launched instance or one of its descendants.
// This also tells which instance a connection belongs to.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace kestro::rpc {

// A game process the launcher started, with the instance it belongs to.
struct LaunchedProcess {
  pid_t pid;
  std::string instance_id;
};

// The launched game processes, as the instance launch knows them: a game may connect as soon as
// its process runs, before it is in the running-instance registry.
class LaunchedProcesses {
 public:
  virtual ~LaunchedProcesses() = default;
  virtual std::vector<LaunchedProcess> launched_processes() const = 0;
  // Waits, at most `timeout`, until the process starts under way at the call have ended: a game
  // may connect before its start has returned and noted it. Whether any start was under way.
  virtual bool wait_for_starts(std::chrono::milliseconds /*timeout*/) const { return false; }
};

// The table the instance launch fills: a process is added once it started and removed with its
// instance.
class LaunchedProcessTable final : public LaunchedProcesses {
 public:
  void add(pid_t pid, std::string instance_id);
  void remove_instance(const std::string& instance_id);
  std::vector<LaunchedProcess> launched_processes() const override;

 private:
  mutable std::mutex mu_;
  std::map<pid_t, std::string> by_pid_;
};

// The instances (ids, without repeats) whose launched process, or a descendant of it, holds the
// other end of `connection`, an accepted TCP connection on the loopback address. Empty when
// no launched process does, when the peer is not local or when it cannot be told.
std::vector<std::string> peer_instances(int connection, std::span<const LaunchedProcess> launched);

}  // namespace kestro::rpc
