// The desktop shell's events, from the core to the page, checked in-process with a page of the
// test's own (CTest runs this suite inside with_display.sh): once the page has an event, nothing
// of its payload stays behind in the launcher's process, however many events go.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "app/gtk_shell.hpp"
#include "app/main_thread.hpp"
#include "core/app/configuration.hpp"
#include "core/dispatch/app.hpp"
#include "support/heap_in_use.hpp"
#include "support/sandbox.hpp"
#include "support/wait_limits.hpp"

namespace kestro {
namespace {

constexpr char kEventsPage[] = "<!doctype html><html><head><title>events</title></head><body>events</body></html>";
const std::array<webview::EmbeddedFile, 1> kEventsAssets{{
    {"/index.html", {reinterpret_cast<const unsigned char*>(kEventsPage), sizeof kEventsPage - 1}},
}};

// Run in the page once it has painted: counts the events of its subscription and the payload
// characters they brought.
constexpr const char* kSubscribe = R"JS(
window.__received = { events: 0, chars: 0 };
await window.__KESTRO_BRIDGE__.event.listen('bulk-test', (message) => {
  window.__received.events += 1;
  window.__received.chars += message.payload.length;
});
return true;
)JS";

TEST(DesktopEvents, AnEventsPayloadIsNotKeptOnceThePageHasIt) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr)
      << "run this suite in a virtual display (as CTest does, tests/support/with_display.sh)";
  test::Sandbox sandbox;
  desktop::GtkShell shell({"kestro-events-test"});
  dispatch::App app(shell, app::build_app_context(kEventsAssets), dispatch::CommandTable{},
                    {.workers = 2, .blocking_threads = 1});
  shell.use_runtime(app.runtime());

  std::mutex mu;
  std::condition_variable changed;
  std::optional<Expected<std::string, std::string>> answer;
  // Runs a script in the page from the test's thread and waits for its answer.
  const auto in_page = [&](std::string body) -> Expected<std::string, std::string> {
    {
      std::lock_guard lock(mu);
      answer.reset();
    }
    desktop::run_on_main([&shell, &mu, &changed, &answer, body = std::move(body)] {
      shell.run_page_script(shell::kMainWindowLabel, body, [&](Expected<std::string, std::string> result) {
        std::lock_guard lock(mu);
        answer = std::move(result);
        changed.notify_all();
      });
    });
    std::unique_lock lock(mu);
    // A safety net only: the page answers in well under a second.
    if (!changed.wait_for(lock, test::kWindowWait.limit, [&] { return answer.has_value(); }))
      return unexpected(std::string("no answer"));
    return *answer;
  };
  bool painted = false;
  shell::ShellHooks hooks;
  hooks.invoke_handler = [&app](shell::CommandCall& call) { return app.invoke_handler(call); };
  hooks.setup = [&]() -> shell::ShellResult {
    shell.when_page_painted(shell::kMainWindowLabel, [&] {
      std::lock_guard lock(mu);
      painted = true;
      changed.notify_all();
    });
    return app.get_main_window()->show();
  };

  // Each event carries a payload of 2 MiB, as a list of thousands of games does.
  constexpr std::size_t kPayloadChars = std::size_t{2} << 20;
  const std::string payload = '"' + std::string(kPayloadChars, 'x') + '"';
  int sent = 0;
  // Sends `count` events and waits until the page has them all.
  const auto send = [&](int count) -> Expected<std::string, std::string> {
    for (int i = 0; i < count; ++i) shell.events().emit("bulk-test", payload);
    sent += count;
    return in_page("const want = " + std::to_string(sent) +
                   ";\n"
                   "while (window.__received.events < want) await new Promise((go) => setTimeout(go, 10));\n"
                   "return window.__received;");
  };

  std::optional<Expected<std::string, std::string>> subscribed, warm, last;
  std::size_t before = 0;
  std::size_t grown = 0;
  std::thread driver([&] {
    {
      std::unique_lock lock(mu);
      if (!changed.wait_for(lock, test::kWindowWait.limit, [&] { return painted; })) {
        shell.exit(1);
        return;
      }
    }
    subscribed = in_page(kSubscribe);
    // The first events warm up what the view keeps once for good (its scripts, its channel).
    warm = send(8);
    before = test::heap_in_use();
    last = send(40);
    grown = test::heap_grown_since(before);
    shell.exit(0);
  });
  const int code = shell.run(app.context(), std::move(hooks));
  driver.join();

  ASSERT_EQ(code, 0) << "the page never painted";
  ASSERT_TRUE(subscribed && *subscribed) << (subscribed ? subscribed->error() : "not run");
  ASSERT_TRUE(warm && *warm) << (warm ? warm->error() : "not run");
  ASSERT_TRUE(last && *last) << (last ? last->error() : "not run");
  const auto received = nlohmann::json::parse(**last);
  EXPECT_EQ(received["events"], 48);
  EXPECT_EQ(received["chars"], 48 * kPayloadChars) << "every payload reached the page whole";
  // 40 payloads of 2 MiB went through: what stays behind is less than a quarter of them.
  EXPECT_LT(grown, 10 * kPayloadChars) << "the launcher kept " << grown / 1024 << " KiB of the last 40 events";
}

}  // namespace
}  // namespace kestro
