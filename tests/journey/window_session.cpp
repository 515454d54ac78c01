/*
 * Runs a test against a launcher in its own window: it prepares the environment, starts the
 * process, attaches a WebDriver to the page, and then reads, clicks, types, drags and takes
 * pictures through that driver. The sandbox's variables and settings belong before start(), which
 * makes the launcher, waits for its first paint and ends in attach(). While the driver waits on
 * the page, its callback reads the launcher's output, so a launcher has to exist for as long as
 * the driver is used.
 */
#include "journey/window_session.hpp"

#include <cstdlib>
#include <iostream>
#include <utility>

#include "support/build_paths.hpp"
#include "support/loopback_server.hpp"

// Last: X11's macros (Bool, None, Status) would reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kestro::test {

namespace fs = std::filesystem;

// A fatal failure or a skip leaves this function alone, not the caller's SetUp, which is why
// ready() is asked afterwards. The built UI is known by its directory's name: a path ending in
// "dist" passes, while "dist/" has an empty filename and skips.
void WindowSession::check_prerequisites() {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr)
      << "run this suite in a virtual display (as CTest does, tests/support/with_display.sh)";
  if (fs::path(web_assets_dir()).filename() != "dist")
    GTEST_SKIP() << "the web UI is not built (scripts/build builds it)";
  ASSERT_TRUE(WebDriver::available()) << "WebKitWebDriver is missing: run scripts/bootstrap";
}

void WindowSession::use_network(const std::vector<std::pair<std::string, std::string>>& environment) {
  for (const auto& [name, value] : environment) sandbox.env().set(name, value);
  sandbox.env().set("NO_COLOR", "1");
  sandbox.env().set("SPDLOG_LEVEL", "kestro_launcher=info,webview_shell=info");
}

void WindowSession::as_returning_player() {
  write_file(sandbox.config_dir() / "settings.json",
             R"({"onboardingPreferences":{"hasSeenWelcome":true,"hasCompletedOnboarding":true,)"
             R"("dismissedTips":["dashboard-customize","game-quick-launch"]}})");
}

void WindowSession::start(const fs::path& program) {
  const std::string inspector = "127.0.0.1:" + std::to_string(free_loopback_port());
  sandbox.env().set("WEBKIT_INSPECTOR_SERVER", inspector);
  sandbox.env().set("KESTRO_LAUNCHER_TEST_AUTOMATION", "1");
  launcher = program.empty() ? std::make_unique<Launcher>(std::vector<std::string>{}, Launcher::BuiltUi)
                             : std::make_unique<Launcher>(program.string(), std::vector<std::string>{});
  ASSERT_TRUE(launcher->started());
  ASSERT_TRUE(launcher->wait_for_text("UI first paint after", kFirstPaint)) << launcher->output();
  attach(inspector);
}

void WindowSession::attach(const std::string& inspector) {
  // The callback reads `launcher` through `this` at each call, so it pumps whichever launcher the
  // member holds by then.
  driver = std::make_unique<WebDriver>(inspector, [this] { launcher->pump(std::chrono::milliseconds(20)); });
  ASSERT_TRUE(eventually(
      *launcher, [&] { return driver->try_start_session(); }, kDriverAttached))
      << driver->last_error() << "\n"
      << launcher->output();
}

// Both pointers may be null here, after a skip or a failed set-up. The driver, whose callback
// pumps the launcher, goes before the launcher is ended, and an exit code other than 0 fails a
// test that had passed.
void WindowSession::TearDown() {
  // What the launcher said when a step failed (a driver call that throws says nothing of it), first:
  // a page that no longer answers holds up the screenshot below until the driver gives up.
  if (HasFailure() && launcher) {
    launcher->pump(std::chrono::milliseconds(20));
    std::cout << "The launcher's output:\n" << launcher->output() << std::flush;
  }
  // What the window showed when a step failed, for the one who reads the failure.
  if (HasFailure() && driver && launcher && !launcher->wait_exit(std::chrono::milliseconds(0))) {
    // An exception let out of here would skip the driver's release and the launcher's end below.
    try {
      driver->save_screenshot(fs::path(artifacts_dir()) / (prefix_ + "-failed.png"));
    } catch (const std::exception&) {
    }
  }
  driver.reset();
  if (launcher && launcher->started()) {
    EXPECT_EQ(launcher->terminate(test::kProcessWait.limit), 0) << launcher->output();
  }
}

// Polls the count of running animations: two fades and a spinner give 2, then 0 once the fades
// end. An animation without an effect yields undefined, which is not Infinity, and counts too. The
// result is dropped, so running out of time is no failure.
void WindowSession::settle() {
  (void)page_shows(
      "return document.getAnimations().filter((a) => a.playState === 'running'"
      " && a.effect?.getComputedTiming().iterations !== Infinity).length;",
      0, kSettled);
  drawn();
}

// The first callback runs before a frame is painted and the second before the frame after it, so
// by then the first has been drawn. The script gets no arguments of its own, which makes the
// driver's completion callback arguments[0].
void WindowSession::drawn() {
  driver->execute_async(
      "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
}

void WindowSession::screenshot(const std::string& name, bool settled) {
  if (settled) {
    settle();
  } else {
    drawn();
  }
  // The count goes up before it is used, so the first picture is 01, as in
  // "webdriver-01-menu.png".
  char number[8];
  std::snprintf(number, sizeof number, "%02d", ++shots_);
  driver->save_screenshot(fs::path(artifacts_dir()) / (prefix_ + "-" + number + "-" + name + ".png"));
}

::testing::AssertionResult WindowSession::page_shows(const std::string& script, const Json& expected,
                                                     const WaitLimit& timeout, Json* last) {
  return driver->until_equal(script, expected, timeout, last);
}

::testing::AssertionResult WindowSession::shown(const std::string& css, bool present, const WaitLimit& timeout) {
  // dump() turns the selector into a quoted, escaped JavaScript string, so quotes inside it do not
  // end the literal.
  auto result = page_shows("return document.querySelector(" + Json(css).dump() + ") !== null;", present, timeout);
  if (!result) result << "\n  " << css << (present ? " never shown" : " never gone");
  return result;
}

void WindowSession::click(const std::string& css) { click_with_text(css, {}); }

// Look-up and click form one attempt: an exception from either counts as not yet, and the next
// attempt finds the element anew. An empty `text` takes the first match whatever it reads, which
// is how click() gets here.
void WindowSession::click_with_text(const std::string& css, const std::string& text) {
  std::string error;
  ASSERT_TRUE(eventually(
      *launcher,
      [&] {
        try {
          driver->click(text.empty() ? driver->find(css) : driver->find_with_text(css, text));
          return true;
        } catch (const std::exception& e) {
          error = e.what();
          return false;
        }
      },
      kPageReacts))
      << css << (text.empty() ? "" : " reading \"" + text + "\"") << ": " << error;
}

void WindowSession::type(const std::string& css, const std::string& text) {
  ASSERT_TRUE(driver->type(css, text, kPageReacts)) << launcher->output();
}

// The script runs again until it answers 'pressed'. That answer follows b.click() and ends the
// wait, so the button is pressed once. A button at x 100, 80 wide, is probed at x 140; an icon
// inside it passes contains(), and a centre outside the viewport reads 'covered by nothing'.
void WindowSession::press(const std::string& css) {
  ASSERT_TRUE(
      page_shows("const b = document.querySelector(" + Json(css).dump() +
                     "); if (!b || b.disabled) return 'missing or disabled';"
                     " const r = b.getBoundingClientRect();"
                     " const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
                     " if (!b.contains(top)) return 'covered by ' + (top?.outerHTML ?? 'nothing').slice(0, 200);"
                     " b.click(); return 'pressed';",
                 "pressed", kUncovered))
      << css;
}

void WindowSession::drag(const std::string& from, const std::string& to) {
  // Where the two elements' centres are on the screen (the page fills the window), once two looks
  // in a row find them in the same place: a page still laying itself out would move them away from
  // the pointer.
  const std::string centres = "const [from, to] = [" + Json(from).dump() + ", " + Json(to).dump() +
                              "].map((css) => document.querySelector(css));"
                              " if (!from || !to) return null;"
                              " const centre = (e) => { const r = e.getBoundingClientRect();"
                              " return [screenX + r.x + r.width / 2, screenY + r.y + r.height / 2]; };"
                              " return [...centre(from), ...centre(to)].map(Math.round);";
  Json at, before;
  // exchange() hands back the previous look and stores this one: the first array meets null and
  // fails, and an equal second one, say [100,50,340,50] twice, ends the wait and lands in `at`.
  ASSERT_TRUE(driver->until(
      centres, [&](const Json& now) { return now.is_array() && now == std::exchange(before, now); }, kPageReacts, &at))
      << from << " and " << to << " never stood still on the page";
  // What the page sees of the drag.
  driver->execute(R"JS(
const to = document.querySelector(arguments[0]);
const seen = (window.__journeyDrag = { started: false, over: false, ended: false });
document.addEventListener('dragstart', () => (seen.started = true), { capture: true, once: true });
for (const type of ['dragenter', 'dragover']) document.addEventListener(type, (e) => (seen.over ||= to.contains(e.target)), { capture: true });
document.addEventListener('dragend', () => (seen.ended = true), { capture: true, once: true });
)JS",
                  Json::array({to}));
  // The listeners only turn flags to true, so an event that came between two looks still shows.
  const auto seen = [&](const char* what) {
    return page_shows(std::string("return window.__journeyDrag.") + what + ";", true);
  };
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), &XCloseDisplay);
  ASSERT_TRUE(display) << "no X display";
  Display* dpy = display.get();
  // Xlib buffers requests, so XFlush sends the motion at once. The -1 means the screen the pointer
  // is on.
  const auto pointer_to = [&](int x, int y) {
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XFlush(dpy);
    drawn();
  };
  const int x0 = at[0], y0 = at[1], x1 = at[2], y1 = at[3];
  pointer_to(x0, y0);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XFlush(dpy);
  // A few steps, each drawn before the next, as a hand moves: GTK starts the drag after a few
  // pixels and follows it motion by motion.
  constexpr int kSteps = 12;
  // Multiplying before dividing keeps short distances moving and lands the last step exactly on
  // the target: from 100 to 340, x goes 120, 140 and so on up to 340.
  for (int i = 1; i <= kSteps; ++i) pointer_to(x0 + (x1 - x0) * i / kSteps, y0 + (y1 - y0) * i / kSteps);
  // Both flags are read while the button is held but asserted after its release: a return before
  // that would leave the display's button pressed.
  const bool started = seen("started");
  const bool over = started && seen("over");
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
  ASSERT_TRUE(started) << "no drag started from " << from;
  ASSERT_TRUE(over) << "the drag never reached " << to;
  ASSERT_TRUE(seen("ended")) << "the drag onto " << to << " never ended";
}

// A refusal is a non-fatal failure: the test goes on, with null when the answer has no value.
WindowSession::Json WindowSession::call(const std::string& command, const Json& args) {
  const Json answer = driver->invoke(command, args);
  EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump();
  return answer.value("value", Json());
}

}  // namespace kestro::test
