// The page learns, before its own scripts run, whether the desktop shell draws it without layer
// compositing (where no backdrop blur is drawn), checked in-process with a page of the test's own
// (CTest runs this suite inside with_display.sh).

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/page_driver.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"

namespace kestro {
namespace {

template <std::size_t N>
std::span<const unsigned char> page_bytes(const char (&text)[N]) {
  return {reinterpret_cast<const unsigned char*>(text), N - 1};
}

// The page's first script, run as the document is parsed, records what the root says then.
constexpr char kMarkPage[] =
    "<!doctype html><html><head><script src=\"/first.js\"></script></head><body>compositing</body></html>";
constexpr char kFirstScript[] = "window.__markAtParse = document.documentElement.dataset.compositing ?? 'none';";
const std::array<webview::EmbeddedFile, 2> kMarkAssets{{
    {"/index.html", page_bytes(kMarkPage)},
    {"/first.js", page_bytes(kFirstScript)},
}};

TEST(DesktopCompositing, TheRootSaysWhetherThePageIsDrawnWithoutCompositingBeforeThePagesScriptsRun) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr)
      << "run this suite in a virtual display (as CTest does, tests/support/with_display.sh)";
  test::Sandbox sandbox;
  test::LogCapture capture(log::Level::Info);
  test::PageDriver page(kMarkAssets, "kestro-compositing-test");
  std::optional<Expected<std::string, std::string>> seen;
  const int code = page.run([&] {
    seen = page.in_page(
        "return { atParse: window.__markAtParse, now: document.documentElement.dataset.compositing ?? 'none' };");
  });

  ASSERT_EQ(code, 0) << "the page never painted";
  ASSERT_TRUE(seen && *seen) << (seen ? seen->error() : "not run");
  const auto marks = nlohmann::json::parse(**seen);
  // The shell decides from the machine (a graphics device or none) and says so in its log.
  const bool composited = capture.messages_containing("the page is drawn without layer compositing").empty();
  const std::string expected = composited ? "none" : "off";
  EXPECT_EQ(marks["atParse"], expected);
  EXPECT_EQ(marks["now"], expected);
}

}  // namespace
}  // namespace kestro
