#pragma once

// The desktop shell in-process with a page of the test's own (CTest runs these suites inside
// with_display.sh), driven from a thread of the test: the shell's loop runs on the test's main
// thread, the test's steps on another once the page has painted, each script in the page awaited.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "app/gtk_shell.hpp"
#include "core/dispatch/app.hpp"
#include "core/util/expected.hpp"
#include "core/webview/assets.hpp"

namespace kestro::test {

class PageDriver {
 public:
  PageDriver(std::span<const webview::EmbeddedFile> assets, const std::string& program);

  desktop::GtkShell& shell() noexcept { return shell_; }
  dispatch::App& app() noexcept { return app_; }

  // Runs the shell until `steps` (on a thread of its own, from the page's first paint on) have
  // run, and answers the loop's exit code: 0 once they ran, 1 when the page never painted.
  int run(const std::function<void()>& steps);

  // Runs an async function body in the page and waits for its answer (the window's wait is the
  // safety net: "no answer" when it runs out). From the steps' thread only.
  Expected<std::string, std::string> in_page(std::string body);

 private:
  desktop::GtkShell shell_;
  dispatch::App app_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool painted_ = false;
  std::optional<Expected<std::string, std::string>> answer_;
};

}  // namespace kestro::test
