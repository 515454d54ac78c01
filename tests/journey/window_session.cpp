#include "journey/window_session.hpp"

#include <cstdlib>

#include "support/build_paths.hpp"

namespace kestro::test {

namespace fs = std::filesystem;

void WindowSession::check_prerequisites() {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run this suite under xvfb-run (as CTest does)";
  if (fs::path(web_assets_dir()).filename() != "dist")
    GTEST_SKIP() << "the web UI is not built (scripts/build builds it)";
  ASSERT_TRUE(WebDriver::available()) << "WebKitWebDriver is missing: run scripts/bootstrap";
}

void WindowSession::start(const fs::path& program) {
  const std::string inspector = "127.0.0.1:" + std::to_string(free_loopback_port());
  sandbox.env().set("WEBKIT_INSPECTOR_SERVER", inspector);
  sandbox.env().set("KESTRO_LAUNCHER_TEST_AUTOMATION", "1");
  launcher = program.empty() ? std::make_unique<Launcher>(std::vector<std::string>{}, Launcher::kBuiltUi)
                             : std::make_unique<Launcher>(program.string(), std::vector<std::string>{});
  ASSERT_TRUE(launcher->started());
  ASSERT_TRUE(launcher->wait_for_text("UI first paint after", kFirstPaint)) << launcher->output();
  driver = std::make_unique<WebDriver>(inspector);
  ASSERT_TRUE(eventually(
      *launcher, [&] { return driver->try_start_session(); }, kDriverAttached))
      << driver->last_error() << "\n"
      << launcher->output();
}

void WindowSession::TearDown() {
  // What the window showed when a step failed, for the one who reads the failure.
  if (HasFailure() && driver && launcher && !launcher->wait_exit(std::chrono::milliseconds(0))) {
    try {
      driver->save_screenshot(fs::path(artifacts_dir()) / (prefix_ + "-failed.png"));
    } catch (const std::exception&) {
    }
  }
  driver.reset();
  if (launcher && launcher->started()) {
    EXPECT_EQ(launcher->terminate(std::chrono::seconds(30)), 0) << launcher->output();
  }
}

void WindowSession::settle() {
  Json last;
  page_shows(
      "return document.getAnimations().filter((a) => a.playState === 'running'"
      " && a.effect?.getComputedTiming().iterations !== Infinity).length;",
      0, kSettled, last);
  drawn();
}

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
  char number[8];
  std::snprintf(number, sizeof number, "%02d", ++shots_);
  driver->save_screenshot(fs::path(artifacts_dir()) / (prefix_ + "-" + number + "-" + name + ".png"));
}

bool WindowSession::page_shows(const std::string& script, const Json& expected, const WaitLimit& timeout, Json& last) {
  return eventually(
      *launcher, [&] { return (last = driver->execute(script)) == expected; }, timeout);
}

::testing::AssertionResult WindowSession::shown(const std::string& css, bool present, const WaitLimit& timeout) {
  Json last;
  if (page_shows("return document.querySelector(" + Json(css).dump() + ") !== null;", present, timeout, last)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << css << (present ? " never shown" : " never gone") << " within "
                                       << timeout.name;
}

void WindowSession::click(const std::string& css) {
  std::string error;
  ASSERT_TRUE(eventually(
      *launcher,
      [&] {
        try {
          driver->click(driver->find(css));
          return true;
        } catch (const std::exception& e) {
          error = e.what();
          return false;
        }
      },
      kPageReacts))
      << css << ": " << error;
}

void WindowSession::press(const std::string& css) {
  Json last;
  ASSERT_TRUE(
      page_shows("const b = document.querySelector(" + Json(css).dump() +
                     "); if (!b || b.disabled) return 'missing or disabled';"
                     " const r = b.getBoundingClientRect();"
                     " const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
                     " if (!b.contains(top)) return 'covered by ' + (top?.outerHTML ?? 'nothing').slice(0, 200);"
                     " b.click(); return 'pressed';",
                 "pressed", kUncovered, last))
      << css << ": " << last.dump();
}

WindowSession::Json WindowSession::call(const std::string& command, const Json& args) {
  const Json answer = driver->invoke(command, args);
  EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump();
  return answer.value("value", Json());
}

}  // namespace kestro::test
