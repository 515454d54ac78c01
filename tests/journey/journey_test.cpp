// The player's journey through the launcher as shipped, in its real window (CTest runs this suite
// inside xvfb-run and dbus-run-session), against the demo network that scripts/run starts. WebKit's
// WebDriver drives the page; the browser sign-in goes through a stand-in for the user's browser
// (an `xdg-open` first on PATH that fetches the portal's address and follows its redirect back to
// the launcher). Each step leaves a screenshot, build/artifacts/journey-<step>.png.
//
// The journey grows with the views: a step is added where the player's path goes next, in the
// order a player takes it, and drives the page as a player would (clicks on what the view shows);
// a step that needs a view not built yet reaches the core through the page's bridge instead.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/launcher_process.hpp"
#include "journey/webdriver.hpp"
#include "support/build_paths.hpp"
#include "support/demo/demo_network.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// The time-outs of the journey's waits: safety nets, each far above what the step takes.
constexpr auto kFirstPaint = 60s;                                     // the launcher starts and paints its page
constexpr test::WaitLimit kDriverAttached{"WebDriver session", 30s};  // the session opens on that page
constexpr test::WaitLimit kGamesListed{"games listed", 30s};          // the demo games are in the sidebar
constexpr test::WaitLimit kPageReacts{"page reacts", 10s};            // the page shows what a click changed
constexpr test::WaitLimit kInstalled{"game installed", 90s};          // a demo game downloads and is verified
constexpr test::WaitLimit kUncovered{"button uncovered", 30s};        // the toasts over a button go
constexpr test::WaitLimit kConnected{"instances connected", 60s};     // stand-ins finish their RPC handshake

// Plays the user's browser: fetches the sign-in address and follows the portal's redirect to the
// launcher's callback, as a browser does.
constexpr const char* kBrowserStandIn =
    "#!/bin/sh\nexec curl --silent --show-error --fail --location --noproxy '*' --max-time 20 -o /dev/null \"$1\"\n";

class Journey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run this suite under xvfb-run (as CTest does)";
    if (fs::path(test::web_assets_dir()).filename() != "dist")
      GTEST_SKIP() << "the web UI is not built (scripts/build builds it)";
    ASSERT_TRUE(test::WebDriver::available()) << "WebKitWebDriver is missing: run scripts/bootstrap";

    for (const auto& [name, value] : demo.environment()) sandbox.env().set(name, value);
    sandbox.env().set("NO_COLOR", "1");
    sandbox.env().set("SPDLOG_LEVEL", "kestro_launcher=info,webview_shell=info");
    const fs::path bin = sandbox.root() / "bin";
    test::write_file(bin / "xdg-open", kBrowserStandIn);
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    sandbox.env().set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));

    const std::string inspector = "127.0.0.1:" + std::to_string(test::free_loopback_port());
    sandbox.env().set("WEBKIT_INSPECTOR_SERVER", inspector);
    sandbox.env().set("KESTRO_LAUNCHER_TEST_AUTOMATION", "1");

    launcher = std::make_unique<test::Launcher>(std::vector<std::string>{}, test::Launcher::kBuiltUi);
    ASSERT_TRUE(launcher->started());
    ASSERT_TRUE(launcher->wait_for_text("UI first paint after", kFirstPaint)) << launcher->output();
    driver = std::make_unique<test::WebDriver>(inspector);
    ASSERT_TRUE(test::eventually(
        *launcher, [&] { return driver->try_start_session(); }, kDriverAttached))
        << driver->last_error() << "\n"
        << launcher->output();
  }

  void TearDown() override {
    driver.reset();
    if (launcher && launcher->started()) {
      EXPECT_EQ(launcher->terminate(30s), 0) << launcher->output();
    }
  }

  // Keeps what the window shows now as build/artifacts/journey-<NN>-<name>.png.
  void screenshot(const std::string& name) {
    char number[8];
    std::snprintf(number, sizeof number, "%02d", ++shots);
    driver->save_screenshot(fs::path(test::artifacts_dir()) / ("journey-" + std::string(number) + "-" + name + ".png"));
  }

  // Waits until the page script answers `expected`; false with the last answer on time-out.
  bool page_shows(const std::string& script, const Json& expected, const test::WaitLimit& timeout, Json& last) {
    return test::eventually(
        *launcher, [&] { return (last = driver->execute(script)) == expected; }, timeout);
  }

  // Presses a button of the page's fixed action bar. WebKit's WebDriver refuses pointer clicks at
  // the window's lower edge as intercepted although the button is the topmost element there (its
  // hit test and the page's disagree), so the press is the button's own click, made once nothing
  // covers the button's centre (the toasts of the bottom-right corner go by themselves).
  void press(const std::string& css) {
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

  // The demo's launcher update is offered again by a later check; the player puts it off again.
  void put_off_launcher_update() {
    Json shown = driver->execute("return document.querySelector('[data-testid=update-modal]') !== null;");
    if (shown != true) return;
    driver->click(driver->find("[data-testid=later-button]"));
    ASSERT_TRUE(
        page_shows("return document.querySelector('[data-testid=update-modal]') === null;", true, kPageReacts, shown));
  }

  // A bridge call made by the page; fails the test when the core refuses it.
  Json call(const std::string& command, const Json& args = Json::object()) {
    const Json answer = driver->invoke(command, args);
    EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump();
    return answer.value("value", Json());
  }

  test::Sandbox sandbox;
  test::DemoNetwork demo{test::stand_in_game_path()};
  std::unique_ptr<test::Launcher> launcher;
  std::unique_ptr<test::WebDriver> driver;
  int shots = 0;
};

TEST_F(Journey, FirstStartSignInAndTheGames) {
  Json last;
  // First start: the frame lists the demo games in the sidebar, in the repository's order.
  std::vector<std::string> demo_uids;
  for (const auto& g : test::DemoNetwork::games()) demo_uids.push_back(g.uid);
  ASSERT_TRUE(page_shows("return [...document.querySelectorAll('[data-testid=game-item]')].map((b) => b.dataset.uid);",
                         demo_uids, kGamesListed, last))
      << last.dump() << "\n"
      << launcher->output();
  // Their icons came from the assets bundles.
  EXPECT_TRUE(
      page_shows("return [...document.querySelectorAll('[data-testid=game-icon]')]"
                 ".filter((i) => i.complete && i.naturalWidth > 0).length;",
                 demo_uids.size(), kGamesListed, last))
      << last.dump();
  // A first start welcomes the player over everything; they skip it, and it does not come back.
  ASSERT_TRUE(
      page_shows("return document.querySelector('[data-testid=welcome-screen]') !== null;", true, kPageReacts, last));
  screenshot("welcome");
  driver->click(driver->find("[data-testid=onboarding-skip-btn]"));
  ASSERT_TRUE(
      page_shows("return document.querySelector('[data-testid=welcome-screen]') === null;", true, kPageReacts, last));
  screenshot("library");

  // Sign-in: the browser stand-in visits the portal, which sends it back to the launcher.
  const Json login = call("browser_login", {{"gameUid", "ember"}});
  const Json status = call("get_auth_status");
  EXPECT_EQ(status["isAuthenticated"], true) << status.dump() << "\n" << login.dump();
  EXPECT_EQ(status["email"], "player@demo.kestro.example") << status.dump();

  // The game's accounts come from its own account list on the backend.
  call("sync_game_accounts", {{"gameUid", "ember"}});
  const Json accounts = call("get_accounts_for_game", {{"gameUid", "ember"}});
  std::set<std::string> nicknames;
  for (const auto& a : accounts) nicknames.insert(a.value("nickname", ""));
  EXPECT_EQ(nicknames, (std::set<std::string>{"Aster", "Bramble", "Cinder", "Dusk", "Ember", "Flint"}))
      << accounts.dump();
  screenshot("signed-in");

  // The demo offers a newer launcher (signed by a key of its own); the player puts it off.
  ASSERT_TRUE(
      page_shows("return document.querySelector('[data-testid=update-modal]') !== null;", true, kGamesListed, last));
  screenshot("update-offered");
  driver->click(driver->find("[data-testid=later-button]"));
  ASSERT_TRUE(
      page_shows("return document.querySelector('[data-testid=update-modal]') === null;", true, kPageReacts, last));

  // The player opens a game from the sidebar.
  driver->click(driver->find("[data-testid=game-item][data-uid=ember]"));
  EXPECT_TRUE(
      page_shows("return document.querySelector('[data-testid=game-item][data-uid=ember]')"
                 ".getAttribute('aria-selected');",
                 "true", kPageReacts, last))
      << last.dump();
  screenshot("game");

  // The game page installs the game into the default folder; the page verifies it by itself.
  ASSERT_TRUE(page_shows("return document.querySelector('[data-testid=game-view-content]')?.dataset.game ?? null;",
                         "ember", kPageReacts, last))
      << last.dump();
  screenshot("game-page");
  put_off_launcher_update();
  press("[data-testid=game-install-button]");
  ASSERT_TRUE(
      page_shows("return [...document.querySelectorAll('[data-testid=k-toast-message]')]"
                 ".some((m) => m.textContent.startsWith('Verification complete'))"
                 " && !!document.querySelector('[data-testid=game-play-button]');",
                 true, kInstalled, last))
      << last.dump() << "\n"
      << launcher->output();

  // Play with two selected accounts: one batch, each instance shown until it is connected.
  call("select_accounts", {{"gameUid", "ember"}, {"accountIds", {accounts[0]["id"], accounts[1]["id"]}}});
  put_off_launcher_update();
  press("[data-testid=game-play-button]");
  ASSERT_TRUE(
      page_shows("return [...document.querySelectorAll('[data-testid=running-instance]')]"
                 ".map((r) => r.dataset.connection);",
                 Json::array({"connected", "connected"}), kConnected, last))
      << last.dump() << "\n"
      << launcher->output();
  screenshot("game-running");

  // Stop ends each instance.
  for (int left : {1, 0}) {
    put_off_launcher_update();
    driver->click(driver->find("[data-testid=running-instance-stop]"));
    EXPECT_TRUE(page_shows("return document.querySelectorAll('[data-testid=running-instance]').length;", left,
                           kPageReacts, last))
        << last.dump();
  }
  const Json running = call("get_running_instances");
  EXPECT_TRUE(running.empty()) << running.dump();
  screenshot("game-stopped");
}

}  // namespace
}  // namespace kestro
