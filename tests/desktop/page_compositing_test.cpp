// The page learns, before its own scripts run, whether the desktop shell draws it without layer
// compositing (where no backdrop blur is drawn): checked in-process with a page of the test's own,
// and with the placeholder launcher on a machine with a graphics device or none, with compositing
// turned off in the environment or not (CTest runs this suite inside with_display.sh).

#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/page_driver.hpp"
#include "platform/process_table.hpp"
#include "support/build_paths.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/text_match.hpp"

// After the headers above, which X11's macros (None, Bool, Status) would break.
#include "desktop/launcher_process.hpp"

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

// WebKit draws without compositing where the shell asks it to (no graphics device), whatever its
// environment says (WEBKIT_FORCE_COMPOSITING_MODE does not bring compositing back), and also where
// its environment says so on a machine with one: the page is marked wherever it is drawn so, and
// only there. Each launcher runs with a /dev of its own (bwrap, which WebKit's own sandbox uses
// too), holding a render node or none, so the machine's own devices decide nothing.
TEST(DesktopCompositing, ThePageIsMarkedWhereverWebKitDrawsItWithoutCompositing) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr)
      << "run this suite in a virtual display (as CTest does, tests/support/with_display.sh)";
  struct Cell {
    const char* name;
    bool render_node;
    const char* compositing_off;     // WEBKIT_DISABLE_COMPOSITING_MODE, unset when null
    const char* compositing_forced;  // WEBKIT_FORCE_COMPOSITING_MODE, unset when null
    const char* mark;
  };
  const std::array<Cell, 6> cells{{
      {"no render node", false, nullptr, nullptr, "off"},
      {"no render node, compositing turned off", false, "1", nullptr, "off"},
      {"no render node, compositing forced", false, nullptr, "1", "off"},
      {"a render node", true, nullptr, nullptr, "on"},
      {"a render node, compositing turned off", true, "1", nullptr, "off"},
      {"a render node, compositing turned off and forced", true, "1", "1", "off"},
  }};
  for (const Cell& cell : cells) {
    SCOPED_TRACE(cell.name);
    test::Sandbox sandbox;
    sandbox.env().set("SPDLOG_LEVEL", "kestro_launcher=info,webview_shell=debug");
    sandbox.env().set("NO_COLOR", "1");
    for (const auto& [name, value] : {std::pair{"WEBKIT_DISABLE_COMPOSITING_MODE", cell.compositing_off},
                                      std::pair{"WEBKIT_FORCE_COMPOSITING_MODE", cell.compositing_forced}}) {
      if (value) {
        sandbox.env().set(name, value);
      } else {
        sandbox.env().unset(name);
      }
    }
    // Through env, which finds bwrap on the path; the launcher dies with it should the test end it.
    std::vector<std::string> args{"bwrap", "--die-with-parent", "--dev-bind", "/", "/", "--dev", "/dev"};
    if (cell.render_node) {
      for (const char* arg : {"--dir", "/dev/dri", "--ro-bind", "/dev/null", "/dev/dri/renderD128"})
        args.emplace_back(arg);
    }
    args.emplace_back(test::placeholder_launcher_path());
    test::Launcher launcher("/usr/bin/env", args);
    ASSERT_TRUE(launcher.started());
    std::optional<test::MatchGroups> mark;
    ASSERT_TRUE(launcher.wait_for(
        [&](const std::string& out) {
          mark = test::search(out, R"(placeholder: compositing (\w+))");
          return mark.has_value();
        },
        test::kWindowWait.limit))
        << launcher.output();
    EXPECT_EQ((*mark)[1], cell.mark) << launcher.output();
    // bwrap passes no signal on: the launcher itself is asked to stop, and bwrap ends with it.
    platform::for_each_process([&](pid_t pid, const platform::ProcStat& stat) {
      if (stat.ppid == launcher.pid()) ::kill(pid, SIGTERM);
    });
    EXPECT_EQ(launcher.wait_exit(test::kProcessWait.limit), 0) << launcher.output();
  }
}

}  // namespace
}  // namespace kestro
