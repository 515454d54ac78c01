#pragma once

// One launcher per user: the first start claims a per-user Unix socket and listens on it; a
// later start finds it taken, hands its command-line arguments and working directory to the
// running instance over that socket and ends. Both sides check that the other end belongs to the
// same user, so another user can neither receive our hand-over nor send us one.
//
// The socket is "<app id>.sock" in $XDG_RUNTIME_DIR, claimed by a lock on "<app id>.lock" beside
// it (the lock goes with the process, so a crash leaves nothing stale); without a runtime folder
// it is the abstract socket "<app id>-single-instance-<uid>", claimed by binding it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/util/expected.hpp"

namespace kestro::platform {

// What a second start hands over.
struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

struct InstanceAddress {
  // Set in the runtime-folder form.
  std::filesystem::path socket_path;
  std::filesystem::path lock_path;
  // Set in the abstract form (without the leading NUL).
  std::string abstract_name;
};

// The address for `app_id`: the runtime-folder form when $XDG_RUNTIME_DIR names an existing
// folder and the socket path fits a Unix socket address, else the abstract form.
InstanceAddress instance_address(std::string_view app_id);

class SingleInstance {
 public:
  struct Claim {
    // This process is the instance: it holds the socket until this is destroyed.
    std::unique_ptr<SingleInstance> primary;
    // Another instance of this user received `self`: this process should end.
    bool handed_over = false;
  };

  // Claims the instance, or hands `self` to the one that holds it. Waits up to `patience` for an
  // instance that holds the claim but does not listen yet (starting or ending). Fails when the
  // socket cannot be made, belongs to another user, or its holder does not acknowledge.
  static Expected<Claim, std::string> claim(const InstanceAddress& address, const HandOver& self,
                                            std::chrono::milliseconds patience = std::chrono::seconds(2));

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Stops serving, removes the socket and releases the claim: a process started after this
  // (a restart) becomes the instance.
  ~SingleInstance();

  // Serves hand-overs on a thread of its own: each one from this user is acknowledged and then
  // passed to `on_hand_over` on that thread. Hand-overs from other users and malformed ones are
  // refused and logged. Called once.
  void serve(std::function<void(HandOver)> on_hand_over);

 private:
  SingleInstance(InstanceAddress address, int listen_fd, int lock_fd);
  void serve_loop();
  void serve_one(int fd);

  InstanceAddress address_;
  int listen_fd_ = -1;
  int lock_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::function<void(HandOver)> on_hand_over_;
  std::thread thread_;
};

}  // namespace kestro::platform
