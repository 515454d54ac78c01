// The desktop shell's guard around the app's page, checked from inside a page of the test's own
// (CTest runs this suite inside with_display.sh): the page's policy refuses inline scripts, a frame of
// the app's own origin does not reach the bridge, and navigation away from the app is blocked.
// The checks run as scripts in the page, so the shipped page carries none of them.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "app/gtk_shell.hpp"
#include "app/main_thread.hpp"
#include "core/app/configuration.hpp"
#include "core/dispatch/app.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/window_cpus.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;

template <std::size_t N>
std::span<const unsigned char> bytes(const char (&text)[N]) {
  return {reinterpret_cast<const unsigned char*>(text), N - 1};
}

constexpr char kPage[] = "<!doctype html><html><head><title>page</title></head><body>page</body></html>";
constexpr char kFramePage[] =
    "<!doctype html><html><head><script type=\"module\" src=\"/frame.js\"></script></head><body></body></html>";
// The frame tries the bridge's message handler directly and tells its parent what it got.
constexpr char kFrameScript[] = R"JS(
const report = (text) => parent.postMessage({ frameCall: text }, location.origin);
const handlers = window.webkit && window.webkit.messageHandlers;
if (!handlers || !handlers.kestro) {
  report('refused: no bridge in the frame');
} else {
  handlers.kestro.postMessage({ cmd: 'get_settings', args: '{}' })
    .then((value) => report(`answered ${JSON.stringify(value)}`), (error) => report(`refused: ${error.message}`));
}
)JS";
const std::array<webview::EmbeddedFile, 3> kAssets{{
    {"/index.html", bytes(kPage)},
    {"/frame.html", bytes(kFramePage)},
    {"/frame.js", bytes(kFrameScript)},
}};

// Run in the app's page once it has painted.
constexpr const char* kChecks = R"JS(
const bridge = window.__KESTRO_BRIDGE__;
const script = document.createElement('script');
script.textContent = 'window.__inlineScriptRan = true;';
document.head.appendChild(script);
const frameCall = await new Promise((resolve) => {
  window.addEventListener('message', (e) => {
    if (e.origin === location.origin && e.data && e.data.frameCall) resolve(e.data.frameCall);
  });
  const frame = document.createElement('iframe');
  frame.src = '/frame.html';
  document.body.appendChild(frame);
});
let bridgeAnswer;
try {
  bridgeAnswer = await bridge.invoke('page_check');
} catch (error) {
  bridgeAnswer = `rejected ${error}`;
}
window.location.assign('https://kestro.example/elsewhere');
return {
  bridge: typeof bridge,
  bridgeAnswer,
  inlineScript: window.__inlineScriptRan ? 'ran' : 'blocked',
  frameCall,
};
)JS";

TEST(DesktopPage, ThePagesGuardsHold) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr)
      << "run this suite in a virtual display (as CTest does, tests/support/with_display.sh)";
  test::Sandbox sandbox;
  test::LogCapture capture(log::Level::Warn);
  // The page runs in this process: the squeeze pins it here.
  test::pin_to_window_cpus();
  desktop::GtkShell shell({"kestro-page-test"});
  dispatch::CommandTable table;
  table.add(dispatch::inline_command("page_check", [] { return std::string("answered"); }));
  dispatch::App app(shell, app::build_app_context(kAssets), std::move(table), {.workers = 2, .blocking_threads = 1});
  shell.use_runtime(app.runtime());

  std::mutex mu;
  std::condition_variable changed;
  std::optional<Expected<std::string, std::string>> checks;
  std::string location_after;
  shell::ShellHooks hooks;
  hooks.invoke_handler = [&app](shell::CommandCall& call) { return app.invoke_handler(call); };
  hooks.setup = [&]() -> shell::ShellResult {
    shell.when_page_painted(shell::kMainWindowLabel, [&] {
      shell.run_page_script(shell::kMainWindowLabel, kChecks, [&](Expected<std::string, std::string> result) {
        std::lock_guard lock(mu);
        checks = std::move(result);
        changed.notify_all();
      });
    });
    return app.get_main_window()->show();
  };

  // Once the checks are back and the shell has blocked the navigation, the page says where it
  // is, and the loop ends. The time limits are only a safety net.
  std::thread finisher([&] {
    std::unique_lock lock(mu);
    const bool answered = changed.wait_for(lock, 120s, [&] { return checks.has_value(); });
    lock.unlock();
    if (!answered || !capture.wait_for("Blocked navigation away from the app's own page", 1, test::kWindowWait.limit)) {
      shell.exit(1);
      return;
    }
    desktop::run_on_main([&] {
      shell.run_page_script(shell::kMainWindowLabel, "return location.href;",
                            [&](Expected<std::string, std::string> href) {
                              location_after = href ? *href : href.error();
                              shell.exit(0);
                            });
    });
  });
  const int code = shell.run(app.context(), std::move(hooks));
  finisher.join();

  ASSERT_EQ(code, 0) << "the page's checks did not finish";
  ASSERT_TRUE(*checks) << checks->error();
  const auto result = nlohmann::json::parse(**checks);
  EXPECT_EQ(result["bridge"], "object");
  EXPECT_EQ(result["bridgeAnswer"], "answered") << "the page itself reaches the core";
  EXPECT_EQ(result["inlineScript"], "blocked");
  EXPECT_EQ(result["frameCall"].get<std::string>().rfind("refused", 0), 0u) << result["frameCall"];
  EXPECT_EQ(location_after, "\"kestro://localhost/index.html\"") << "the window left the app's page";
  EXPECT_EQ(capture.messages_containing("Refused a bridge message that does not come from the app's own page").size(),
            1u);
  EXPECT_EQ(capture.messages_containing("Blocked navigation away from the app's own page").size(), 1u);
}

}  // namespace
}  // namespace kestro
