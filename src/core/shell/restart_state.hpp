#pragma once

// The restart-in-progress flag: false from start, set once by the restart command, read by the
// main window's close rule (a restart must not be stopped by "minimize to tray"). Copies share
// the flag.

#include <atomic>
#include <memory>
#include <string_view>

namespace kestro::shell {

class RestartState {
 public:
  static constexpr std::string_view kStateName = "RestartState";

  void mark_restarting() noexcept { flag_->store(true); }
  bool restarting() const noexcept { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kestro::shell
