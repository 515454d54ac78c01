#pragma once

// What /proc says of the system's processes: each one's parent and start time. Read through the
// system calls, so that a process ending while it is read reads as gone.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace kestro::platform {

struct ProcStat {
  pid_t ppid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
};

// The parent and start time of `pid`; none once it has gone (or was never there).
std::optional<ProcStat> read_proc_stat(pid_t pid);

// Calls `fn` for every process /proc lists, with what read_proc_stat reads of it.
void for_each_process(const std::function<void(pid_t, const ProcStat&)>& fn);

}  // namespace kestro::platform
