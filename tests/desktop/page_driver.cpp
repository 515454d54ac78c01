/*
 * Runs the shell's loop on the calling thread while a second thread carries out the test's steps.
 * The two meet through `mu_` and `changed_`: the shell's callbacks set `painted_` and `answer_`,
 * and the steps' thread waits for them. A script is handed to the main loop, so `in_page` gets its
 * answer only while `run` is going.
 */
#include "desktop/page_driver.hpp"

#include <thread>

#include "app/main_thread.hpp"
#include "core/app/configuration.hpp"
#include "support/wait_limits.hpp"
#include "support/window_cpus.hpp"

namespace kestro::test {

PageDriver::PageDriver(std::span<const webview::EmbeddedFile> assets, const std::string& program)
    : shell_({program}),
      app_(shell_, app::build_app_context(assets), dispatch::CommandTable{}, {.workers = 2, .blocking_threads = 1}) {
  shell_.use_runtime(app_.runtime());
  // The page runs in this process: the squeeze pins it here.
  pin_to_window_cpus();
}

int PageDriver::run(const std::function<void()>& steps) {
  shell::ShellHooks hooks;
  hooks.invoke_handler = [this](shell::CommandCall& call) { return app_.invoke_handler(call); };
  hooks.setup = [this]() -> shell::ShellResult {
    shell_.when_page_painted(shell::kMainWindowLabel, [this] {
      std::lock_guard lock(mu_);
      painted_ = true;
      changed_.notify_all();
    });
    return app_.get_main_window()->show();
  };
  std::thread driver([this, &steps] {
    {
      // The lock ends with this block, before the steps run, because `in_page` takes `mu_` itself.
      std::unique_lock lock(mu_);
      if (!changed_.wait_for(lock, kWindowWait.limit, [this] { return painted_; })) {
        shell_.exit(1);
        return;
      }
    }
    steps();
    shell_.exit(0);
  });
  const int code = shell_.run(app_.context(), std::move(hooks));
  // The thread uses `steps` by reference, so it must end before this call returns.
  driver.join();
  return code;
}

Expected<std::string, std::string> PageDriver::in_page(std::string body) {
  {
    std::lock_guard lock(mu_);
    // Without this, the wait below would take the previous script's answer for the new one.
    answer_.reset();
  }
  desktop::run_on_main([this, body = std::move(body)] {
    shell_.run_page_script(shell::kMainWindowLabel, body, [this](Expected<std::string, std::string> result) {
      std::lock_guard lock(mu_);
      answer_ = std::move(result);
      changed_.notify_all();
    });
  });
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, kWindowWait.limit, [this] { return answer_.has_value(); }))
    return unexpected(std::string("no answer"));
  return *answer_;
}

}  // namespace kestro::test
