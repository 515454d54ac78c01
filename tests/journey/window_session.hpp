#pragma once

// A launcher in its real window driven through WebKit's WebDriver, as the journey tests use it
// (CTest runs them inside with_display.sh and dbus-run-session): the launcher is started with the
// test-only automation switch and an inspector on a free loopback port, the driver attaches to
// its page, and the test reads the page, presses what it shows and keeps screenshots
// (build/artifacts/<prefix>-<NN>-<name>.png).

#include "desktop/launcher_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "journey/webdriver.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"

namespace kestro::test {

// The time-outs of the waits on the page: safety nets, each far above what the step takes.
inline constexpr std::chrono::seconds kFirstPaint{60};  // the launcher paints its page
inline constexpr WaitLimit kDriverAttached{"WebDriver session", std::chrono::seconds(30)};  // the session opens
inline constexpr WaitLimit kPageReacts{"page reacts", kWindowWait.limit};             // the page shows a click's change
inline constexpr WaitLimit kSettled{"page settled", std::chrono::seconds(5)};         // the page's transitions end
inline constexpr WaitLimit kUncovered{"button uncovered", std::chrono::seconds(30)};  // the toasts over a button go

class WindowSession : public ::testing::Test {
 protected:
  using Json = nlohmann::json;

  explicit WindowSession(std::string screenshot_prefix) : prefix_(std::move(screenshot_prefix)) {}

  // Checks what the suite needs (a display, the built web UI, the driver); skips or fails the
  // test when something is missing. Call first in SetUp, then stop when ready() is false.
  void check_prerequisites();
  bool ready() const { return !IsSkipped() && !HasFatalFailure(); }
  // Points the launcher at the network whose variables are `environment` (the demo network's),
  // with the plain INFO lines of the core and the shell that the tests read.
  void use_network(const std::vector<std::pair<std::string, std::string>>& environment);
  // Settings of a player who has started the launcher before: no welcome screen or first tips
  // over the page.
  void as_returning_player();
  // Starts `program` (the shipped launcher unless told otherwise) in `sandbox` with the
  // automation switch and attaches the driver to its page once it painted.
  void start(const std::filesystem::path& program = {});
  // Attaches a new driver to the page the launcher's inspector at `inspector` shows (a restarted
  // launcher's, once it painted).
  void attach(const std::string& inspector);
  void TearDown() override;

  // Waits until the page's transitions end (endless ones, such as spinners, do not count) and
  // the web view drew the page as it is: a view fading in or a menu growing is neither pictured
  // nor clicked half-way. A page that never settles is taken as it is.
  void settle();
  // Waits until the web view drew the page as it is now (the picture is its last drawn frame).
  void drawn();
  // Keeps what the window shows as build/artifacts/<prefix>-<NN>-<name>.png: once settled, or
  // (`settled` false) as it is, for a page that keeps moving, such as a download's progress.
  void screenshot(const std::string& name, bool settled = true);
  // Waits until the page script answers `expected`; the failure says what it answered last, which
  // `last` (when given) receives.
  ::testing::AssertionResult page_shows(const std::string& script, const Json& expected,
                                        const WaitLimit& timeout = kPageReacts, Json* last = nullptr);
  // Waits until the element `css` is on the page (`present`) or gone (`!present`).
  ::testing::AssertionResult shown(const std::string& css, bool present = true, const WaitLimit& timeout = kPageReacts);
  // Clicks the element `css` finds with the pointer; a page that redraws it between the look-up and
  // the click gets the click on its new copy.
  void click(const std::string& css);
  // The same for the first element `css` finds whose text, trimmed, is `text` (a menu entry by its
  // label), once there is one.
  void click_with_text(const std::string& css, const std::string& text);
  // Types `text` into the field `css` finds in place of its text, and reads it back (WebDriver::type).
  void type(const std::string& css, const std::string& text);
  // Presses a button once it is enabled and nothing covers its centre. WebKit's WebDriver refuses
  // pointer clicks at the window's lower edge as intercepted although the button is the topmost
  // element there (its hit test and the page's disagree), so the press is the button's own click
  // (the toasts of the bottom-right corner go by themselves).
  void press(const std::string& css);
  // Drags the element `from` onto the element `to` with the display's own pointer (XTest), as a
  // player's mouse does: WebDriver's pointer actions start no drag and drop in WebKitGTK. Both
  // must be in view; returns once the page saw the drag end.
  void drag(const std::string& from, const std::string& to);
  // A bridge call made by the page; fails the test when the core refuses it.
  Json call(const std::string& command, const Json& args = Json::object());

  Sandbox sandbox;
  std::unique_ptr<Launcher> launcher;
  std::unique_ptr<WebDriver> driver;

 private:
  std::string prefix_;
  int shots_ = 0;
};

}  // namespace kestro::test
