// A player's downloads when they do not go smoothly, in the launcher's real window (CTest runs this
// suite inside xvfb-run and dbus-run-session) against the demo network with a content server that
// refuses one game's file five times: a paused download stops where it is and stays paused, also
// after the launcher is closed and started again, when the downloads view and the game page offer
// it with resume and cancel, showing what it keeps (the file under way starts again), from which
// the resume never goes back; a first install whose file keeps failing ends in an error state with
// a retry, which then installs it. Each step leaves a screenshot,
// build/artifacts/downloads-journey-<NN>-<step>.png.

#include "journey/window_session.hpp"

#include <chrono>
#include <cmath>
#include <string>

#include "support/build_paths.hpp"
#include "support/demo/demo_network.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::kPageReacts;

// Safety nets, each far above what the step takes.
constexpr test::WaitLimit kGamesListed{"games listed", 30s};    // the demo games are in the sidebar
constexpr test::WaitLimit kDownloading{"download shown", 30s};  // an install shows its progress
constexpr test::WaitLimit kRechecked{"update check", 60s};      // the page checks 5 s after it started
constexpr test::WaitLimit kInstalled{"game installed", 120s};   // a demo game downloads and is verified
constexpr test::WaitLimit kGivenUp{"download failed", 120s};    // five attempts with their waits

// The game whose file the server refuses five times: one download fails, a retry succeeds.
constexpr const char* kFailingGame = "ember";

class DownloadJourney : public test::WindowSession {
 protected:
  DownloadJourney() : WindowSession("downloads-journey") {}

  void SetUp() override {
    check_prerequisites();
    if (!ready()) return;
    use_network(demo.environment());
    // The slow game's file is held a third of the way in until the resume, so that the pause
    // comes while it downloads, however fast the network and however slow the page.
    demo.file_hold(test::DemoNetwork::kSlowGame).close();
    start();
  }

  // The percentage the game page's download card shows (written the French way, "30,8%").
  static constexpr const char* kCardPercent =
      "parseFloat(document.querySelector('[data-testid=download-card-percent]')?.textContent.replace(',', '.') ?? "
      "'0')";

  // Waits for the demo games, skips a first start's welcome and waits until the launcher's two
  // update checks are over.
  void until_ready(bool first_start) {
    ASSERT_TRUE(page_shows("return document.querySelectorAll('[data-testid=game-item]').length;",
                           test::DemoNetwork::games().size(), kGamesListed))
        << launcher->output();
    if (first_start) {
      ASSERT_TRUE(shown("[data-testid=welcome-screen]"));
      click("[data-testid=onboarding-skip-btn]");
      ASSERT_TRUE(shown("[data-testid=welcome-screen]", false));
    }
    // The demo's newer launcher is signed by a key the launcher does not trust: the check at start
    // and the page's own a few seconds later both refuse it, and nothing is offered.
    const std::string refused = "refused before download: the package is signed with another key";
    ASSERT_TRUE(launcher->wait_for([&](const std::string&) { return launcher->count(refused) >= 2; }, kRechecked.limit))
        << launcher->output();
  }

  // The download speed limit of the settings dialog's download tab, in KiB/s; empty: none.
  void set_speed_limit(const std::string& kib) {
    press("[data-testid=settings-nav-button]");
    ASSERT_TRUE(shown("[data-testid=settings-modal]"));
    click("[data-testid=settings-tab][data-tab=download]");
    ASSERT_TRUE(shown("[data-testid=settings-max-download-speed] input"));
    ASSERT_NO_FATAL_FAILURE(type("[data-testid=settings-max-download-speed] input", kib));
    press("[data-testid=settings-save-button]");
    ASSERT_TRUE(shown("[data-testid=settings-modal]", false));
  }

  void open_game(const std::string& uid) {
    click("[data-testid=game-item][data-uid=" + uid + "]");
    ASSERT_TRUE(shown("[data-testid=game-view-content][data-game=" + uid + "]"));
    ASSERT_NO_FATAL_FAILURE(view_faded_in());
  }

  // A view fades in once the web view has drawn its first frames, which can come a while after
  // the view is on the page (a chunk loaded for the first time): before that it is pictured blank.
  void view_faded_in() {
    ASSERT_TRUE(
        page_shows("return [...document.querySelectorAll('#main-content > *')]"
                   ".map((v) => getComputedStyle(v).opacity).join();",
                   "1", kPageReacts));
  }

  // The core's queue entry of the game, or null.
  Json pending(const std::string& uid) {
    for (const Json& entry : call("get_pending_downloads")) {
      if (entry.value("gameUid", "") == uid) return entry;
    }
    return nullptr;
  }

  test::DemoNetwork demo{test::stand_in_game_path(), test::DemoFaults{.failing = {{kFailingGame, 5}}, .stalling = {}}};
};

TEST_F(DownloadJourney, PauseRestartFailureAndRetry) {
  ASSERT_NO_FATAL_FAILURE(until_ready(true));

  // The slow game, its file held and the launcher's speed limited to 200 KiB/s: the pause stops
  // it where it is.
  const std::string slow = test::DemoNetwork::kSlowGame;
  ASSERT_NO_FATAL_FAILURE(set_speed_limit("200"));
  ASSERT_NO_FATAL_FAILURE(open_game(slow));
  press("[data-testid=game-install-button]");
  ASSERT_TRUE(page_shows(std::string("return ") + kCardPercent + " >= 5;", true, kDownloading)) << launcher->output();
  press("[data-testid=download-pause]");
  ASSERT_TRUE(shown("[data-testid=download-resume]"));
  const Json paused = pending(slow);
  ASSERT_TRUE(paused.is_object());
  EXPECT_EQ(paused["isPaused"], true);
  const double total = paused["totalBytes"].get<double>();
  const double stopped_at = paused["downloadedBytes"].get<double>();
  ASSERT_GT(stopped_at, 0);
  ASSERT_LT(stopped_at, total);
  // The page comes to where the transfer stopped (the core tells the bytes taken before the pause
  // once it holds, however long after the last figures that was).
  ASSERT_TRUE(page_shows(
      std::string("return Math.abs(") + kCardPercent + " - " + std::to_string(stopped_at / total * 100) + ") <= 1;",
      true, kPageReacts))
      << "shown for " << stopped_at / total * 100;
  screenshot("paused");
  // What it keeps across a restart: the files it placed; the one under way starts again.
  const double kept = paused["placedBytes"].get<double>();
  ASSERT_LT(kept, stopped_at);

  // Closed and started again: the download is paused where it can go on from, in the downloads
  // view's queue and on the game page, with resume and cancel.
  driver.reset();
  ASSERT_EQ(launcher->terminate(test::kProcessWait.limit), 0) << launcher->output();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(until_ready(false));
  press("[data-testid=downloads-nav-button]");
  const std::string row = "[data-testid=queue-row][data-queue-uid=" + slow + "]";
  ASSERT_TRUE(shown(row)) << launcher->output();
  ASSERT_NO_FATAL_FAILURE(view_faded_in());
  const std::string percent = std::to_string(static_cast<int>(std::lround(kept / total * 100))) + "%";
  EXPECT_TRUE(page_shows(
      "return document.querySelector(" + Json(row).dump() + ").innerText.includes(" + Json(percent).dump() + ");", true,
      kPageReacts))
      << percent;
  EXPECT_EQ(pending(slow)["downloadedBytes"].get<double>(), kept);
  screenshot("restored-queue");
  ASSERT_NO_FATAL_FAILURE(open_game(slow));
  ASSERT_TRUE(shown("[data-testid=download-resume]"));
  ASSERT_TRUE(shown("[data-testid=download-cancel]"));
  Json restored;
  EXPECT_TRUE(driver->until(
      std::string("return ") + kCardPercent + ";",
      [&](const Json& shown) { return shown.is_number() && std::abs(shown.get<double>() - kept / total * 100) <= 0.1; },
      kPageReacts, &restored))
      << "kept " << kept / total * 100;
  screenshot("restored-game-page");
  const double restored_percent = restored.is_number() ? restored.get<double>() : 0.0;

  // Resumed without the limit and its file let go on, it goes on from what was placed and
  // installs; the figure it shows never goes below the one shown before the resume (the page
  // notes the lowest it shows).
  ASSERT_NO_FATAL_FAILURE(set_speed_limit(""));
  demo.file_hold(slow).open();
  driver->execute(
      std::string("window.__lowestShown = Infinity;"
                  " const note = () => { if (document.querySelector('[data-testid=download-card-percent]'))"
                  " window.__lowestShown = Math.min(window.__lowestShown, ") +
      kCardPercent +
      "); };"
      " window.__shownWatch = new MutationObserver(note);"
      " window.__shownWatch.observe(document.body, {subtree: true, childList: true, characterData: true});");
  press("[data-testid=download-resume]");
  ASSERT_TRUE(shown("[data-testid=game-play-button]", true, kInstalled)) << launcher->output();
  EXPECT_TRUE(pending(slow).is_null()) << pending(slow).dump() << launcher->output();
  const Json lowest = driver->execute("window.__shownWatch.disconnect(); return window.__lowestShown;");
  EXPECT_GE(lowest.is_number() ? lowest.get<double>() : 0.0, restored_percent) << lowest.dump();

  // A first install whose file the server keeps refusing ends in an error with a retry; the
  // retry installs it.
  ASSERT_NO_FATAL_FAILURE(open_game(kFailingGame));
  press("[data-testid=game-install-button]");
  ASSERT_TRUE(shown("[data-testid=download-retry]", true, kGivenUp)) << launcher->output();
  EXPECT_TRUE(shown("[data-testid=download-pause]", false));
  EXPECT_EQ(pending(kFailingGame)["retryCount"], 5);
  // The failure's notification stays until it is closed. Both it and the game page say the
  // server's refusal in the page's language, not in the core's English.
  ASSERT_TRUE(shown("[data-testid=k-toast-close]"));
  const std::string refused = Json("Le serveur de téléchargement a répondu par une erreur (HTTP 500).").dump();
  for (const char* where : {"[data-testid=download-card-error]", "[data-testid=k-toast]"}) {
    EXPECT_TRUE(page_shows(
        "return document.querySelector(" + Json(where).dump() + ")?.innerText.includes(" + refused + ") ?? null;", true,
        kPageReacts))
        << where;
  }
  screenshot("failed");
  press("[data-testid=k-toast-close]");
  // The library's card says so too, and its panel offers the retry, which installs it.
  press("[data-testid=library-nav-button]");
  const std::string card = "[data-testid=library-card][data-game-uid=" + std::string(kFailingGame) + "]";
  const std::string badge = "return document.querySelector(" +
                            Json(card + " [data-testid=library-status-badge]").dump() +
                            ")?.textContent.trim() ?? null;";
  ASSERT_TRUE(page_shows(badge, "Erreur", kPageReacts));
  ASSERT_NO_FATAL_FAILURE(view_faded_in());
  click(card);
  ASSERT_TRUE(shown("[data-testid=details-panel-retry]"));
  screenshot("failed-library");
  press("[data-testid=details-panel-retry]");
  ASSERT_TRUE(page_shows(badge, "Installé", kInstalled)) << launcher->output();
  EXPECT_TRUE(pending(kFailingGame).is_null());
  screenshot("retried");
}

}  // namespace
}  // namespace kestro
