#pragma once

// Starting a helper program (the file manager or the browser through xdg-open) and leaving it
// to itself, and reaping the children a restart leaves behind.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "core/runtime/task.hpp"
#include "core/util/expected.hpp"
#include "core/util/io_error.hpp"

namespace kestro::platform {

// Starts `program`, looked up on PATH, with `args` as its arguments, each passed as one argument
// and never through a shell. Its standard input and output are /dev/null (our own standard output
// may carry a protocol); standard error is shared. Nothing waits for it: once it ends it is
// reaped on `rt` without holding a thread, so it never lingers as a zombie. Fails with the
// system error when the program cannot be started (not found, not executable).
Expected<pid_t, util::IoError> spawn_detached(Runtime& rt, const std::string& program,
                                              const std::vector<std::string>& args);

// Starts `program` as spawn_detached does and watches it for `patience`: its exit status when it
// ended by then (128 + the signal's number when a signal ended it), none when it still runs, in
// which case it is left to itself and reaped once it ends. Fails when it cannot be started.
Task<Expected<std::optional<int>, util::IoError>> spawn_and_watch(Runtime& rt, std::string program,
                                                                  std::vector<std::string> args,
                                                                  std::chrono::milliseconds patience);

// The children this process image did not start itself. A restart runs the program anew in the
// same process (execve): the children of the image it replaced (the web view's helpers, which end
// once their connection to that image has closed, programs started and left to themselves, games
// still running) stay this process's children, while whatever was to reap them went with that
// image.
class InheritedChildren {
 public:
  // This process's children now, each held by a pidfd: taken before this image starts a child of
  // its own, so that only the replaced image's are among them (none on a kernel without pidfds).
  static InheritedChildren take();

  InheritedChildren() = default;
  InheritedChildren(InheritedChildren&& other) noexcept;
  InheritedChildren& operator=(InheritedChildren&& other) noexcept;
  InheritedChildren(const InheritedChildren&) = delete;
  InheritedChildren& operator=(const InheritedChildren&) = delete;
  ~InheritedChildren();

  // Hands each to `rt`, which reaps it once it has ended (another reaper of a game taken back
  // after the restart may be first: each is reaped through its pidfd, never by a pid that may
  // have been reused).
  void reap_on(Runtime& rt);

 private:
  std::vector<int> pidfds_;
};

}  // namespace kestro::platform
