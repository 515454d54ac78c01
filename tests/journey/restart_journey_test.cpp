// Games that go on running while the launcher restarts itself, in its real window (CTest runs this
// suite inside with_display.sh and dbus-run-session) against the demo network: the player installs
// a game and plays it with two accounts, then restarts the launcher from within (as Clear cache
// and the settings that need it do) while the stand-in games keep running. The page that comes
// back names each running game by its account and shows the connection as the core reports it (the
// games' connections went with the earlier run); Play with the same accounts is refused in French.
// Screenshots: build/artifacts/restart-journey-<NN>-<step>.png.

#include "journey/window_session.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>

#include "support/build_paths.hpp"
#include "support/demo/demo_network.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::kPageReacts;

// Safety nets, each far above what the step takes.
constexpr test::WaitLimit kGamesListed{"games listed", 30s};       // the demo games are in the sidebar
constexpr test::WaitLimit kInstalled{"game installed", 120s};      // a demo game downloads and is verified
constexpr test::WaitLimit kConnected{"instances connected", 60s};  // stand-ins finish their RPC handshake
constexpr test::WaitLimit kRestarted{"restarted", 60s};            // the new image paints its page
constexpr test::WaitLimit kStopped{"instances stopped", 30s};      // the stand-ins are ended

constexpr const char* kGame = "ember";
// Two of the game's accounts, stored as a sign-in and a sync left them, both ticked for play: one
// the player renamed, one known by its user name only.
constexpr const char* kAster = "5b0e43a2-8c1d-4f7e-9a36-0d2c1e7f4a11";
constexpr const char* kBramble = "84c6a9bc-3f52-4d10-b7e8-6a9d2c5e0f33";

// The rows of the game page's running instances, by the account shown: the account, the
// connection, the status text.
constexpr const char* kRows =
    "return [...document.querySelectorAll('[data-testid=running-instance]')].map((r) =>"
    " [r.querySelector('span').textContent.trim(), r.dataset.connection,"
    " r.querySelector('[data-testid=running-instance-status]').textContent.trim()])"
    ".sort((a, b) => a[0].localeCompare(b[0]));";

class RestartJourney : public test::WindowSession {
 protected:
  RestartJourney() : WindowSession("restart-journey") {}

  void SetUp() override {
    check_prerequisites();
    if (!ready()) return;
    use_network(demo.environment());
    // A returning player, in French, with the two accounts.
    test::write_file(sandbox.config_dir() / "settings.json",
                     R"({"language":"fr","onboardingPreferences":{"hasSeenWelcome":true,"hasCompletedOnboarding":true,)"
                     R"("dismissedTips":["dashboard-customize","game-quick-launch"]}})");
    const auto account = [](const char* id, const char* username) {
      return Json{{"id", id}, {"username", username}, {"gameUid", kGame}, {"isInUse", false}, {"isSelected", true}};
    };
    Json aster = account(kAster, "ember_aster");
    aster["nickname"] = "Aster";
    test::write_file(sandbox.config_dir() / "accounts.json",
                     Json{{"accounts", Json::array({aster, account(kBramble, "Bramble")})}}.dump(2));
    start();
  }

  // The stand-in games sleep until they are stopped: none outlives the test.
  void TearDown() override {
    if (driver && launcher && !launcher->wait_exit(0ms)) {
      try {
        driver->invoke("stop_all_instances");
      } catch (const std::exception&) {
      }
    }
    WindowSession::TearDown();
  }

  void open_game() {
    click("[data-testid=game-item][data-uid=" + std::string(kGame) + "]");
    ASSERT_TRUE(shown("[data-testid=game-view-content][data-game=" + std::string(kGame) + "]"));
  }

  // Restarts the launcher from within, as the page does, and attaches to the page of the new image.
  void restart() {
    const std::size_t painted = launcher->count("UI first paint after");
    // The command's answer never comes: the process image is replaced. It is sent once the script
    // has answered, and a driver that loses the page before its answer reached it is no failure.
    try {
      driver->execute("setTimeout(() => window.__KESTRO_BRIDGE__.invoke('restart_app', {}), 0); return true;");
    } catch (const std::exception&) {
    }
    driver.reset();
    ASSERT_TRUE(launcher->wait_for(
        [&](const std::string&) { return launcher->count("UI first paint after") > painted; }, kRestarted.limit))
        << launcher->output();
    const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
    ASSERT_NE(inspector, nullptr);
    ASSERT_NO_FATAL_FAILURE(attach(inspector));
  }

  test::DemoNetwork demo{test::stand_in_game_path()};
};

TEST_F(RestartJourney, RunningGamesKeepTheirAccountsAndTheCoreStatusAcrossARestart) {
  ASSERT_TRUE(page_shows("return document.querySelectorAll('[data-testid=game-item]').length;",
                         test::DemoNetwork::games().size(), kGamesListed))
      << launcher->output();

  // The game installed into the default folder, then verified by the page itself.
  ASSERT_NO_FATAL_FAILURE(open_game());
  press("[data-testid=game-install-button]");
  ASSERT_TRUE(
      page_shows("return [...document.querySelectorAll('[data-testid=k-toast-message]')]"
                 ".some((m) => m.textContent.startsWith('Vérification terminée'))"
                 " && !!document.querySelector('[data-testid=game-play-button]');",
                 true, kInstalled))
      << launcher->output();

  // Play with the two ticked accounts: one batch, each row named by its account once connected.
  press("[data-testid=game-play-button]");
  ASSERT_TRUE(page_shows(
      kRows,
      Json::array({Json::array({"Aster", "connected", "Connecté"}), Json::array({"Bramble", "connected", "Connecté"})}),
      kConnected))
      << launcher->output();
  screenshot("playing");

  ASSERT_NO_FATAL_FAILURE(restart());
  // The games run on; their connections went with the earlier run, as the core says.
  const Json running = call("get_running_instances");
  ASSERT_EQ(running.size(), 2u) << running.dump();
  for (const Json& instance : running) EXPECT_EQ(instance["connectionStatus"], "disconnected") << instance.dump();

  ASSERT_NO_FATAL_FAILURE(open_game());
  EXPECT_TRUE(page_shows(kRows,
                         Json::array({Json::array({"Aster", "disconnected", "Non connecté"}),
                                      Json::array({"Bramble", "disconnected", "Non connecté"})}),
                         kPageReacts))
      << launcher->output();
  screenshot("after-restart");

  // Play with the same accounts: both play already, and the refusal is told in French.
  driver->execute("document.querySelectorAll('[data-testid=k-toast-message]').forEach((m) => (m.dataset.seen = ''));");
  press("[data-testid=game-play-button]");
  const std::string refused =
      "Aucun des comptes choisis ne peut être lancé : ils sont déjà en jeu, ou ne sont plus ceux de ce jeu.";
  EXPECT_TRUE(
      page_shows("return [...document.querySelectorAll('[data-testid=k-toast-message]:not([data-seen])')]"
                 ".map((m) => m.textContent.trim());",
                 Json::array({"Échec du lancement groupé : " + refused}), kPageReacts))
      << launcher->output();
  // As it is: the toast goes by itself before a page that keeps moving would be taken as settled.
  screenshot("play-refused", false);

  call("stop_all_instances");
  EXPECT_TRUE(page_shows("return document.querySelectorAll('[data-testid=running-instance]').length;", 0, kStopped));
}

}  // namespace
}  // namespace kestro
