// The desktop shell's events, from the core to the page, checked in-process with a page of the
// test's own (CTest runs this suite inside with_display.sh): once the page has an event, nothing
// of its payload stays behind in the launcher's process, however many events go.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "desktop/page_driver.hpp"
#include "support/heap_in_use.hpp"
#include "support/sandbox.hpp"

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
  test::PageDriver page(kEventsAssets, "kestro-events-test");

  // Each event carries a payload of 2 MiB, as a list of thousands of games does.
  constexpr std::size_t kPayloadChars = std::size_t{2} << 20;
  const std::string payload = '"' + std::string(kPayloadChars, 'x') + '"';
  int sent = 0;
  // Sends `count` events and waits until the page has them all.
  const auto send = [&](int count) -> Expected<std::string, std::string> {
    for (int i = 0; i < count; ++i) page.shell().events().emit("bulk-test", payload);
    sent += count;
    return page.in_page("const want = " + std::to_string(sent) +
                        ";\n"
                        "while (window.__received.events < want) await new Promise((go) => setTimeout(go, 10));\n"
                        "return window.__received;");
  };

  std::optional<Expected<std::string, std::string>> subscribed, warm, last;
  std::size_t before = 0;
  std::size_t grown = 0;
  const int code = page.run([&] {
    subscribed = page.in_page(kSubscribe);
    // The first events warm up what the view keeps once for good (its scripts, its channel).
    warm = send(8);
    before = test::heap_in_use();
    last = send(40);
    grown = test::heap_grown_since(before);
  });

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
