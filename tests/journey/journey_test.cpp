// The player's journey through the launcher as shipped, in its real window (CTest runs this suite
// inside with_display.sh and dbus-run-session), against the demo network that scripts/run starts. WebKit's
// WebDriver drives the page; the browser sign-in goes through a stand-in for the user's browser
// (an `xdg-open` first on PATH that fetches the portal's address and follows its redirect back to
// the launcher). Each step leaves a screenshot, build/artifacts/journey-<step>.png.
//
// The journey grows with the views: a step is added where the player's path goes next, in the
// order a player takes it, and drives the page as a player would (clicks on what the view shows);
// a step that needs a view not built yet reaches the core through the page's bridge instead.
// The launcher speaks its default language, French: menu entries are found by their French labels,
// and each step's screenshot is also a look for English words in the page (names, news and other
// texts of the network set aside): the journey is the French pass of the page.

#include "journey/window_session.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/demo/demo_network.hpp"
#include "support/fake_backend.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::kPageReacts;

// The time-outs of the journey's own waits: safety nets, each far above what the step takes.
constexpr test::WaitLimit kGamesListed{"games listed", 30s};       // the demo games are in the sidebar
constexpr test::WaitLimit kSignedIn{"signed in and synced", 60s};  // the browser stand-in signs in, the sync ends
constexpr test::WaitLimit kDownloading{"download shown", 30s};     // a confirmed install shows its progress
constexpr test::WaitLimit kInstalled{"game installed", 90s};       // a demo game downloads and is verified
constexpr test::WaitLimit kConnected{"instances connected", 60s};  // stand-ins finish their RPC handshake
constexpr test::WaitLimit kRechecked{"update check", 60s};         // the page checks 5 s after it started
// A look for something that must not come: a cancelled download's figures come back within a
// fraction of a second if at all (the page applies them at most every 200 ms).
constexpr test::WaitLimit kNoGhost{"no figure after the cancel", 2s};

// Plays the user's browser: fetches the sign-in address and follows the portal's redirect to the
// launcher's callback, as a browser does.
constexpr const char* kBrowserStandIn =
    "#!/bin/sh\nexec curl --silent --show-error --fail --location --noproxy '*' --max-time 20 -o /dev/null \"$1\"\n";

// The words of a text, lower-cased: runs of letters (any byte of a multi-byte character counts as
// a letter, so "réseau" is one word).
std::set<std::string> words_of(std::string_view text) {
  std::set<std::string> out;
  std::string word;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u) || u >= 0x80) {
      word += static_cast<char>(std::tolower(u));
    } else if (!word.empty()) {
      out.insert(std::exchange(word, {}));
    }
  }
  if (!word.empty()) out.insert(word);
  return out;
}

// The texts of a message catalogue of the page's sources: its quoted strings, placeholders left out.
std::set<std::string> catalogue_words(const std::string& file) {
  const std::string text = test::read_file(fs::path(test::source_dir()) / "ui/src/i18n" / file);
  std::set<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "//") == 0) {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    const char quote = text[i];
    if (quote != '\'' && quote != '"') continue;
    std::string literal;
    for (++i; i < text.size() && text[i] != quote; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      literal += text[i];
    }
    for (std::size_t open; (open = literal.find('{')) != std::string::npos;) {
      literal.erase(open, literal.find('}', open) - open + 1);
    }
    out.merge(words_of(literal));
  }
  return out;
}

// Words the English catalogue uses and the French one does not (the units of sizes and speeds
// among them: "MB" is "Mo" in French).
std::set<std::string> english_only_words() {
  std::set<std::string> english = catalogue_words("en.ts");
  for (const std::string& w : catalogue_words("fr.ts")) english.erase(w);
  return english;
}

class Journey : public test::WindowSession {
 protected:
  Journey() : WindowSession("journey") {}

  void SetUp() override {
    check_prerequisites();
    if (!ready()) return;
    use_network(demo.environment());
    const fs::path bin = sandbox.root() / "bin";
    test::write_file(bin / "xdg-open", kBrowserStandIn);
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    sandbox.env().set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    // The save dialog answers with this folder: the files the page hands over land here.
    fs::create_directories(saved_folder());
    sandbox.env().set("KESTRO_LAUNCHER_TEST_SAVE_DIR", saved_folder().string());
    // The folder dialog answers with a folder that is no install location yet.
    sandbox.env().set("KESTRO_LAUNCHER_TEST_PICK_DIR", picked_folder().string());
    // The downloads the journey acts on while they are under way are held a third of the way in
    // (Grove Keepers' until its card has shown its progress, the slow game's until the journey
    // lets it end, Tide Runner's throughout), so that each is under way when the journey acts on
    // it, however fast the network and however slow the page.
    for (const char* uid : {"grove", test::DemoNetwork::kSlowGame, test::DemoNetwork::kUpdatedGame}) {
      demo.file_hold(uid).close();
    }
    start();
  }

  // Opens the menu of the dropdown whose trigger is `trigger` and chooses the entry `label`.
  void choose_from_menu(const std::string& trigger, const std::string& label) {
    press(trigger);
    ASSERT_TRUE(shown("[data-testid=dropdown-menu]"));
    settle();
    click_with_text("[data-testid=dropdown-menu] [role=menuitem]", label);
  }

  // Opens the menu of the account tile named `name` by its options button and chooses `label`.
  void choose_for_account(const std::string& name, const std::string& label) {
    press("[data-testid=account-tile][data-account-id=\"" + account_id(name) + "\"] [data-testid=account-options]");
    ASSERT_TRUE(shown("[data-testid=context-menu]"));
    settle();
    click_with_text("[data-testid=context-menu] [role=menuitem]", label);
  }

  // The id of the account whose tile reads `name`, once there is one.
  std::string account_id(const std::string& name) {
    Json id;
    const auto found = driver->until(
        "return [...document.querySelectorAll('[data-testid=account-tile]')].find((t) =>"
        " t.querySelector('[data-testid=account-name]').textContent.trim() === " +
            Json(name).dump() + ")?.dataset.accountId ?? null;",
        [](const Json& value) { return value.is_string(); }, kPageReacts, &id);
    if (!found) throw std::runtime_error("no account tile reads " + name + ": " + found.message());
    return id.get<std::string>();
  }

  // The library card of a game, or a part of it.
  static std::string card(const std::string& uid, const std::string& part = "") {
    return "[data-testid=library-card][data-game-uid=" + uid + "]" +
           (part.empty() ? "" : " [data-testid=" + part + "]");
  }

  fs::path saved_folder() const { return sandbox.root() / "saved"; }
  fs::path picked_folder() const { return sandbox.root() / "Second Disk"; }
  // What the folder dialog answers after the restart: a link the test points at the folder the
  // player picks (the core judges a folder where it leads).
  fs::path picked_link() const { return sandbox.root() / "Picked"; }
  void pick(const fs::path& folder) {
    fs::remove(picked_link());
    fs::create_directory_symlink(folder, picked_link());
  }

  // The core's queue entry of a game, or null.
  Json pending(const std::string& uid) {
    for (const Json& entry : call("get_pending_downloads")) {
      if (entry.value("gameUid", "") == uid) return entry;
    }
    return nullptr;
  }

  // A deep verification of every file of the game page's game, from the bar's verify menu, until
  // its own toast says it is done.
  void deep_verify() {
    driver->execute(
        "document.querySelectorAll('[data-testid=k-toast-message]').forEach((m) => (m.dataset.seen = ''));");
    choose_from_menu("[data-testid=verify-button]", "Vérification approfondie");
    ASSERT_TRUE(
        page_shows("return [...document.querySelectorAll('[data-testid=k-toast-message]:not([data-seen])')]"
                   ".some((m) => m.textContent.startsWith('Vérification terminée'));",
                   true, kInstalled))
        << launcher->output();
  }

  // The install dialog of a library card, once it shows the game's folder (named `folder`) under
  // the default location; answers that path.
  static constexpr const char* kInstallPath =
      "return document.querySelector('[data-testid=install-path]')?.textContent.trim() ?? null;";
  std::string open_install_dialog(const std::string& uid, const std::string& folder) {
    press(card(uid, "library-install-button"));
    EXPECT_TRUE(shown("[data-testid=install-modal]"));
    Json path;
    EXPECT_TRUE(driver->until(
        kInstallPath,
        [&](const Json& shown) { return shown.is_string() && shown.get<std::string>().ends_with("/" + folder); },
        kPageReacts, &path));
    return path.is_string() ? path.get<std::string>() : std::string();
  }

  // Until the core's worker of the `nth` cancelled download of `uid` has ended (the page shows the
  // game as not installed at once; the core refuses a start of the same game until then).
  void cancelled_run_ended(const std::string& uid, std::size_t nth) {
    const std::string ended = "Download cancelled, removed " + uid + " from queue";
    ASSERT_TRUE(
        launcher->wait_for([&](const std::string&) { return launcher->count(ended) >= nth; }, kPageReacts.limit))
        << launcher->output();
  }

  // Neither the game page's download card nor the sidebar's progress shows a transfer of `uid`,
  // for a moment after a cancel.
  void no_transfer_shown(const std::string& uid) {
    const std::string sidebar = "[data-testid=game-item][data-uid=" + uid + "] [data-testid=sidebar-download-progress]";
    EXPECT_FALSE(shown("[data-testid=download-card], " + sidebar, true, kNoGhost));
  }

  // The texts that come from the network and the player, not from the page: names of games,
  // accounts and characters, news, release and server types, folders, the launcher release notes.
  std::vector<std::string> data_texts() {
    std::vector<std::string> out;
    const auto add = [&](const Json& value) {
      if (value.is_string() && !value.get<std::string>().empty()) out.push_back(value.get<std::string>());
    };
    for (const Json& game : call("get_games")) {
      add(game.value("name", Json()));
      if (const Json& release = game.value("releaseInfo", Json()); release.is_object()) {
        add(release.value("type", Json()));
        add(release.value("version", Json()));
        add(release.value("displayName", Json()));
      }
      if (const Json& status = game.value("serverStatus", Json()); status.is_object())
        add(status.value("serverType", Json()));
      for (const Json& item : game.value("news", Json::array())) {
        add(item.value("title", Json()));
        add(item.value("summary", Json()));
      }
      add(game["settings"].value("installPath", Json()));
    }
    for (const Json& account : call("get_accounts")) {
      for (const char* key : {"username", "nickname", "lastCharacterName"}) add(account.value(key, Json()));
    }
    const Json settings = call("get_settings");
    add(settings.value("installPath", Json()));
    for (const Json& location : settings.value("installLocations", Json::array())) {
      add(location.value("name", Json()));
      add(location.value("path", Json()));
    }
    const Json update = call("get_update_state");
    if (const Json& info = update.value("updateInfo", Json()); info.is_object()) add(info.value("notes", Json()));
    add(call("get_auth_status").value("email", Json()));
    // A name from the disk: the file the stand-in game leaves in its folder, which the uninstall's
    // notice names as kept; and the test's own folders (a folder the player picked is named).
    out.emplace_back("stand-in-game.record.json");
    out.push_back(sandbox.root().string());
    return out;
  }

  // The English words the window shows now, the texts of the network and the player set aside.
  std::set<std::string> english_shown() {
    std::string shown = driver->execute("return document.body.innerText;").get<std::string>();
    std::vector<std::string> names = data_texts();
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const std::string& name : names) {
      for (std::size_t at; (at = shown.find(name)) != std::string::npos;) shown.replace(at, name.size(), " ");
    }
    std::set<std::string> found;
    // A letter alone is a name's initial (the avatar of an account without a picture).
    for (const std::string& w : words_of(shown)) {
      if (w.size() > 1 && english_words.contains(w)) found.insert(w);
    }
    return found;
  }

  // A step's screenshot, and the look for English words in what it shows, until the page, as it
  // settles, shows none.
  void step(const std::string& name, bool settled = true) {
    screenshot(name, settled);
    std::set<std::string> english;
    EXPECT_TRUE(test::eventually(
        *launcher, [&] { return (english = english_shown()).empty(); }, kPageReacts))
        << "English in the French page at " << name << ": " << Json(english).dump();
  }

  // The first line of a file the page saved, once the file is complete (its last line ended).
  std::string first_line_saved(const std::string& name) {
    const fs::path file = saved_folder() / name;
    std::string text;
    EXPECT_TRUE(test::eventually(
        *launcher,
        [&] {
          std::error_code ec;
          if (!fs::exists(file, ec)) return false;
          text = test::read_file(file);
          return !text.empty() && (text.back() == '\n' || text.back() == ']');
        },
        kPageReacts))
        << file << " never saved\n"
        << launcher->output();
    return text.substr(0, text.find('\n'));
  }

  // The dashboard's frames, top to bottom.
  static constexpr const char* kFrameOrder =
      "return [...document.querySelectorAll('[data-testid=widget-container]')].map((f) => f.dataset.widgetId);";

  test::DemoNetwork demo{test::stand_in_game_path()};
  const std::set<std::string> english_words = english_only_words();
};

TEST_F(Journey, FromFirstStartToUninstall) {
  // First start: the frame lists the demo games in the sidebar, the retro kind first, each kind in
  // the repository's order.
  std::vector<std::string> demo_uids;
  for (const std::uint32_t kind : {1u, 2u})
    for (const auto& g : test::DemoNetwork::games())
      if (g.game_id == kind) demo_uids.push_back(g.uid);
  ASSERT_TRUE(page_shows("return [...document.querySelectorAll('[data-testid=game-item]')].map((b) => b.dataset.uid);",
                         demo_uids, kGamesListed))
      << launcher->output();
  // Their icons came from the assets bundles.
  EXPECT_TRUE(
      page_shows("return [...document.querySelectorAll('[data-testid=game-icon]')]"
                 ".filter((i) => i.complete && i.naturalWidth > 0).length;",
                 demo_uids.size(), kGamesListed));
  // A first start welcomes the player over everything; they skip it, and it does not come back.
  ASSERT_TRUE(shown("[data-testid=welcome-screen]"));
  step("welcome");
  click("[data-testid=onboarding-skip-btn]");
  ASSERT_TRUE(shown("[data-testid=welcome-screen]", false));

  // The demo offers a newer launcher signed by a key of its own, which the launcher does not trust:
  // the core's check at start and the page's own a few seconds later refuse it before its package
  // is fetched, and the player is never offered it.
  const std::string refused = "refused before download: the package is signed with another key";
  ASSERT_TRUE(launcher->wait_for([&](const std::string&) { return launcher->count(refused) >= 2; }, kRechecked.limit))
      << launcher->output();
  EXPECT_TRUE(shown("[data-testid=update-modal]", false, test::kSettled));
  EXPECT_EQ(launcher->count("Update available"), 0u) << launcher->output();

  // The dashboard before anything was played: "continue playing" says what it is for, the
  // badges wait with their progress at nothing.
  ASSERT_TRUE(shown("[data-testid=recent-section] [data-testid=continue-playing-empty]"));
  EXPECT_TRUE(
      page_shows("return [...document.querySelectorAll('[data-testid=badges-section] [data-earned]')]"
                 ".map((b) => b.dataset.earned + ' ' + b.querySelector('[data-testid=badge-percent]')"
                 "?.textContent.trim());",
                 Json(std::vector<std::string>(8, "false 0%")), kPageReacts));
  step("dashboard-first-start");
  // The player arranges it: in edit mode a frame dragged onto another takes its place.
  press("[data-testid=edit-mode-toggle]");
  ASSERT_TRUE(shown("[data-testid=widget-palette]"));
  settle();
  ASSERT_TRUE(page_shows(kFrameOrder,
                         Json::array({"hero", "continue-playing", "stats", "activity-graph", "badges", "timeline"})));
  driver->execute("document.querySelector('[data-widget-id=stats]').scrollIntoView({block: 'start'});");
  drawn();
  ASSERT_NO_FATAL_FAILURE(drag("[data-widget-id=stats] [data-testid=edit-controls]",
                               "[data-widget-id=activity-graph] [data-testid=widget-content]"));
  ASSERT_TRUE(page_shows(kFrameOrder,
                         Json::array({"hero", "continue-playing", "activity-graph", "stats", "badges", "timeline"})));
  step("dashboard-arranged");
  press("[data-testid=edit-mode-toggle]");
  ASSERT_TRUE(shown("[data-testid=widget-palette]", false));

  // The library shows the served games as cards, in a grid or as a list.
  press("[data-testid=library-nav-button]");
  ASSERT_TRUE(
      page_shows("return [...document.querySelectorAll('[data-testid=library-card]')]"
                 ".map((c) => c.dataset.gameUid).sort();",
                 std::set<std::string>(demo_uids.begin(), demo_uids.end()), kPageReacts));
  step("library-grid");
  press("[data-testid=library-view-mode-list]");
  ASSERT_TRUE(
      page_shows("return [...document.querySelectorAll('[data-testid=library-card]')]"
                 ".every((c) => c.dataset.viewMode === 'list');",
                 true, kPageReacts));
  step("library-list");
  EXPECT_TRUE(shown("[data-testid=update-modal]", false, test::kSettled));
  press("[data-testid=library-view-mode-large]");

  // Installing from a card asks where: the game's folder under the default location, with room.
  fs::path grove_folder;
  ASSERT_NO_FATAL_FAILURE(grove_folder = open_install_dialog("grove", "Grove Keepers"));
  EXPECT_TRUE(shown("[data-testid=space-warning]", false));
  step("install-dialog");
  press("[data-testid=confirm-button]");
  // The card shows the download's progress, then, once the file is let go on, turns installed.
  ASSERT_TRUE(shown(card("grove", "library-download-progress"), true, kDownloading)) << launcher->output();
  step("library-installing", false);
  demo.file_hold("grove").open();
  ASSERT_TRUE(page_shows("const c = document.querySelector(" + Json(card("grove")).dump() +
                             "); return !c.querySelector('[data-testid=library-download-progress]')"
                             " && !c.querySelector('[data-testid=library-install-button]')"
                             " && (c.querySelector('[data-testid=library-status-badge]')?.textContent.trim() ?? null);",
                         "Installé", kInstalled))
      << launcher->output();
  EXPECT_TRUE(fs::exists(grove_folder / "Grove Keepers.exe")) << grove_folder;
  step("library-installed");

  // Play before the game has any account: the page sends the player to the game's accounts.
  click(card("grove"));
  ASSERT_TRUE(shown("[data-testid=library-details-panel]"));
  press("[data-testid=details-panel-play]");
  ASSERT_TRUE(page_shows("return document.querySelector('[data-testid=game-view-content]')?.dataset.game ?? null;",
                         "grove", kPageReacts))
      << launcher->output();
  EXPECT_TRUE(page_shows("return document.querySelector('[data-testid=game-tab-accounts]')?.ariaSelected ?? null;",
                         "true", kPageReacts));
  EXPECT_TRUE(shown("[data-testid=accounts-sign-in]"));
  // Its notice says so in the page's language (the picture once the page has faded in, without
  // waiting for the notice's countdown to end).
  EXPECT_TRUE(
      page_shows("return !document.querySelector('[data-testid=view-game]').className.includes('page-fade')"
                 " && [...document.querySelectorAll('[data-testid=k-toast-title]')]"
                 ".some((t) => t.textContent.trim() === \"Aucun compte de jeu pour l'instant\");",
                 true, kPageReacts));
  step("play-without-accounts", false);

  // The player opens a game from the sidebar (the picture once the page has faded in).
  click("[data-testid=game-item][data-uid=ember]");
  ASSERT_TRUE(
      page_shows("const c = document.querySelector('[data-testid=game-view-content]');"
                 " return c && !c.className.includes('game-switch') ? c.dataset.game : null;",
                 "ember", kPageReacts));
  step("game-page");

  // Ten more accounts of this game on the backend: enough for its list to reach the window's foot.
  const std::vector<std::string> more_accounts{"Gale", "Heath", "Iris",   "Juniper", "Kestrel",
                                               "Lark", "Moss",  "Nettle", "Onyx",    "Pike"};
  for (std::size_t i = 0; i < more_accounts.size(); ++i) {
    Json account = test::FakeBackend::owned_account("ember-" + std::to_string(7 + i), "ember_" + more_accounts[i]);
    account["nickname"] = more_accounts[i];
    demo.backend().add_game_account("ember", account);
  }
  // The names the game's account list shows: the demo's six, less and renamed as the journey goes,
  // and the ten above.
  const auto with_more = [&](std::set<std::string> names) {
    names.insert(more_accounts.begin(), more_accounts.end());
    return names;
  };

  // Sign-in from the game's accounts. First no browser opens (the opener fails): the dialog gives
  // the address to open by hand instead of waiting for a browser, and its copy button copies it.
  // The player cancels, which ends that sign-in in the launcher: nothing of it comes back.
  const fs::path opener = sandbox.root() / "bin" / "xdg-open";
  test::write_file(opener, "#!/bin/sh\nexit 3\n");
  fs::permissions(opener, fs::perms::owner_all);
  press("[data-testid=game-tab-accounts]");
  press("[data-testid=accounts-sign-in]");
  press("[data-testid=auth-sign-in]");
  ASSERT_TRUE(shown("[data-testid=auth-no-browser]")) << launcher->output();
  // (A pointer click: the clipboard takes only what a gesture of the player's own copies.)
  click("[data-testid=auth-copy-address]");
  EXPECT_TRUE(page_shows("return document.querySelector('[data-testid=auth-copy-address]').textContent.trim();",
                         "Copié", kPageReacts));
  step("sign-in-no-browser");
  press("[data-testid=auth-cancel]");
  ASSERT_TRUE(shown("[data-testid=k-modal]", false));
  // Again; this time the player opens the address in a browser by hand (the stand-in fetches it,
  // the portal sends it back to the launcher). The game's accounts come from its own account list
  // on the backend.
  press("[data-testid=accounts-sign-in]");
  press("[data-testid=auth-sign-in]");
  ASSERT_TRUE(shown("[data-testid=auth-no-browser]")) << launcher->output();
  EXPECT_TRUE(shown("[data-testid=auth-error]", false, test::kSettled));
  Json shown_address;
  ASSERT_TRUE(driver->until(
      "return document.querySelector('[data-testid=auth-address]')?.value ?? null;",
      [](const Json& value) { return value.is_string() && value.get<std::string>().starts_with("http"); }, kPageReacts,
      &shown_address));
  const std::string address = shown_address;
  test::write_file(opener, kBrowserStandIn);
  fs::permissions(opener, fs::perms::owner_all);
  test::ChildProcess by_hand({opener.string(), address});
  EXPECT_EQ(by_hand.wait().second, 0) << address;
  const std::set<std::string> demo_accounts = with_more({"Aster", "Bramble", "Cinder", "Dusk", "Ember", "Flint"});
  const std::string account_names =
      "return [...document.querySelectorAll('[data-testid=account-name]')]"
      ".map((e) => e.textContent.trim()).sort();";
  ASSERT_TRUE(page_shows(account_names, demo_accounts, kSignedIn)) << launcher->output();
  const Json status = call("get_auth_status");
  EXPECT_EQ(status["isAuthenticated"], true) << status.dump();
  EXPECT_EQ(status["email"], "player@demo.kestro.example") << status.dump();
  step("accounts");

  // One account renamed, one removed (on the backend too), from the tiles' menus.
  choose_for_account("Bramble", "Renommer");
  ASSERT_TRUE(shown("[data-testid=accounts-rename-input]"));
  ASSERT_NO_FATAL_FAILURE(type("[data-testid=accounts-rename-input]", "Bramble le Brave"));
  press("[data-testid=accounts-rename-save]");
  choose_for_account("Flint", "Supprimer");
  // The deletion is asked first, naming the account.
  ASSERT_TRUE(
      page_shows("return document.querySelector('[data-testid=account-delete-name]')?.textContent.trim() ?? null;",
                 "Flint", kPageReacts));
  step("account-delete-confirm");
  press("[data-testid=account-delete-confirm]");
  const std::set<std::string> edited = with_more({"Aster", "Bramble le Brave", "Cinder", "Dusk", "Ember"});
  ASSERT_TRUE(page_shows(account_names, edited, kPageReacts));
  EXPECT_EQ(demo.backend().game_accounts("ember").size(), 15u);
  step("accounts-edited");

  // The lowest account, at the window's foot: its menu and its tags submenu end inside the window,
  // and a tag typed in the submenu is kept.
  const std::string lowest = "[data-testid=account-tile][data-account-id=\"" + account_id("Pike") + "\"]";
  driver->execute("document.querySelector(arguments[0]).scrollIntoView({block: 'end'});", Json::array({lowest}));
  EXPECT_TRUE(page_shows("return document.querySelector(" + Json(lowest).dump() +
                             ").getBoundingClientRect().bottom > window.innerHeight * 0.75;",
                         true));
  press(lowest + " [data-testid=account-options]");
  ASSERT_TRUE(shown("[data-testid=context-menu]"));
  settle();
  press("[data-testid=context-menu-submenu-trigger]");
  ASSERT_TRUE(shown("[data-testid=context-menu-create-input]"));
  const std::string menus_outside =
      "return [...document.querySelectorAll('[data-testid=context-menu], [data-testid=context-menu-submenu]')]"
      ".filter((m) => { const r = m.getBoundingClientRect(); return r.top < 0 || r.left < 0"
      " || r.bottom > window.innerHeight || r.right > window.innerWidth; }).map((m) => m.dataset.testid);";
  EXPECT_TRUE(page_shows(menus_outside, Json::array(), kPageReacts));
  step("account-tags-menu");
  ASSERT_NO_FATAL_FAILURE(type("[data-testid=context-menu-create-input]", "raid"));
  driver->press_keys("[data-testid=context-menu-create-input]", "\uE007");  // Enter
  const auto pike_tags = [&] {
    for (const Json& account : call("get_accounts"))
      if (account.value("nickname", "") == "Pike" || account.value("username", "") == "ember_Pike")
        return account.value("tags", Json::array());
    return Json();
  };
  EXPECT_TRUE(test::eventually(
      *launcher, [&] { return pike_tags() == Json::array({"raid"}); }, kPageReacts))
      << pike_tags().dump();
  // Back to the top of the page (WebDriver's clicks do not scroll the page's own scrolling panels).
  driver->execute("document.querySelector('[data-testid=panel-stack]').scrollTop = 0;");

  // Two accounts picked for play by their tiles.
  for (const char* name : {"Aster", "Bramble le Brave"}) {
    press("[data-testid=account-tile][data-account-id=\"" + account_id(name) + "\"] [data-testid=account-tile-button]");
  }
  ASSERT_TRUE(shown("[data-testid=accounts-selected-badge]"));

  // The game page installs the game into the default folder; the page verifies it by itself.
  press("[data-testid=game-install-button]");
  ASSERT_TRUE(
      page_shows("return [...document.querySelectorAll('[data-testid=k-toast-message]')]"
                 ".some((m) => m.textContent.startsWith('Vérification terminée'))"
                 " && !!document.querySelector('[data-testid=game-play-button]');",
                 true, kInstalled))
      << launcher->output();

  // A deep verification of every file, from the bar's verify menu: its own toast says it is done.
  ASSERT_NO_FATAL_FAILURE(deep_verify());
  step("verified");

  // Move, to a folder the player picks that is no install location yet: the bar says where the
  // game is going, a toast where it went, and the game plays from there.
  driver->execute("document.querySelectorAll('[data-testid=k-toast-message]').forEach((m) => (m.dataset.seen = ''));");
  fs::path installed_at;
  for (const Json& game : call("get_games")) {
    if (game.value("uid", "") == "ember") installed_at = game["settings"].value("installPath", "");
  }
  fs::create_directories(picked_folder());
  const fs::path moved_to = picked_folder() / "Ember Tales";
  choose_from_menu("[data-testid=game-actions-menu-trigger]", "Déplacer");
  const Json moved_toast = "Ember Tales a été déplacé vers " + moved_to.string();
  ASSERT_TRUE(
      page_shows("return [...document.querySelectorAll('[data-testid=k-toast-message]:not([data-seen])')]"
                 ".some((m) => m.textContent.trim() === " +
                     moved_toast.dump() + ");",
                 true, kPageReacts))
      << launcher->output();
  step("moved");
  EXPECT_TRUE(fs::exists(moved_to / "Ember Tales.exe")) << moved_to;
  EXPECT_FALSE(fs::exists(installed_at)) << installed_at;
  for (const Json& game : call("get_games")) {
    if (game.value("uid", "") == "ember") {
      EXPECT_EQ(game["settings"].value("installPath", ""), moved_to.string());
    }
  }

  // Play with the two selected accounts: one batch, each instance shown until it is connected.
  press("[data-testid=game-play-button]");
  ASSERT_TRUE(
      page_shows("return [...document.querySelectorAll('[data-testid=running-instance]')]"
                 ".map((r) => r.dataset.connection);",
                 Json::array({"connected", "connected"}), kConnected))
      << launcher->output();
  step("game-running");

  // Stop ends each instance.
  for (int left : {1, 0}) {
    click("[data-testid=running-instance-stop]");
    EXPECT_TRUE(
        page_shows("return document.querySelectorAll('[data-testid=running-instance]').length;", left, kPageReacts));
  }
  const Json running = call("get_running_instances");
  EXPECT_TRUE(running.empty()) << running.dump();
  step("game-stopped");

  // The dashboard tells what just happened: the game played last with its session, the play
  // statistics and the timeline of the install and the launches.
  press("[data-testid=dashboard-nav-button]");
  ASSERT_TRUE(
      page_shows("return [...document.querySelectorAll('[data-testid=recent-section] [data-testid=game-name]')]"
                 ".map((e) => e.textContent.trim());",
                 Json::array({"Ember Tales"}), kPageReacts));
  EXPECT_TRUE(page_shows("return document.querySelector('[data-testid=sessions-total]')?.textContent.trim() ?? null;",
                         "2", kPageReacts));
  // The play time the core counted, in whole minutes (the stand-ins played for seconds), written
  // the French way.
  const Json totals = call("get_total_play_stats");
  EXPECT_GT(totals.value("totalSecs", 0), 0) << totals.dump();
  EXPECT_TRUE(page_shows("return document.querySelector('[data-testid=total-time]')?.textContent.trim() ?? null;",
                         std::to_string(totals.value("totalSecs", 0) / 60) + " min", kPageReacts));
  EXPECT_TRUE(
      page_shows("const types = new Set([...document.querySelectorAll('[data-testid=event-card]')]"
                 ".map((c) => c.dataset.eventType));"
                 " return ['download_started', 'download_completed', 'game_launched'].every((t) => types.has(t))"
                 " || [...types].sort();",
                 true, kPageReacts));
  step("dashboard");
  driver->execute("document.querySelector('[data-testid=timeline-section]').scrollIntoView({block: 'center'});");
  step("dashboard-timeline");

  // The timeline's export is saved where the player chooses (the save dialog answers the test's
  // folder): the CSV file starts with its header line, the JSON file with its list.
  press("[data-testid=export-btn]");
  press("[data-testid=export-csv-btn]");
  EXPECT_EQ(first_line_saved("activity-history.csv"),
            "id,eventType,timestamp,gameUid,gameName,accountId,accountName,durationSecs,version,filesCount,sizeBytes,"
            "message");
  press("[data-testid=export-btn]");
  press("[data-testid=export-json-btn]");
  EXPECT_EQ(first_line_saved("activity-history.json"), "[");

  // A download cancelled on the game page (the slow game's file is held): the page shows the game
  // as the core has it at once, not installed, and no figure of the transfer comes back.
  const std::string slow = test::DemoNetwork::kSlowGame;
  const std::string card_percent =
      "parseFloat(document.querySelector('[data-testid=download-card-percent]')?.textContent.replace(',', '.') ?? "
      "'0')";
  click("[data-testid=game-item][data-uid=" + slow + "]");
  ASSERT_TRUE(shown("[data-testid=game-view-content][data-game=" + slow + "]"));
  press("[data-testid=game-install-button]");
  ASSERT_TRUE(page_shows("return " + card_percent + " > 0 || null;", true, kDownloading)) << launcher->output();
  press("[data-testid=download-cancel]");
  ASSERT_TRUE(shown("[data-testid=game-install-button]")) << launcher->output();
  no_transfer_shown(slow);
  EXPECT_TRUE(shown("[data-testid=game-install-button]"));
  EXPECT_TRUE(pending(slow).is_null()) << pending(slow).dump();
  step("cancelled-on-game-page");

  // Cancelled from the downloads view with another game waiting behind it: the next one starts
  // at once, and is cancelled there too (its file is held as well).
  ASSERT_NO_FATAL_FAILURE(cancelled_run_ended(slow, 1));
  press("[data-testid=game-install-button]");
  ASSERT_TRUE(page_shows("return " + card_percent + " > 0 || null;", true, kDownloading)) << launcher->output();
  press("[data-testid=library-nav-button]");
  const std::string tide = test::DemoNetwork::kUpdatedGame;
  press(card(tide, "library-install-button"));
  ASSERT_TRUE(shown("[data-testid=install-modal]"));
  press("[data-testid=confirm-button]");
  ASSERT_TRUE(shown("[data-testid=install-modal]", false));
  press("[data-testid=downloads-nav-button]");
  ASSERT_TRUE(shown("[data-testid=queue-row][data-queue-uid=" + tide + "]"));
  ASSERT_TRUE(shown("[data-testid=download-row][data-uid=" + slow + "]"));
  step("downloads-queued", false);
  press("[data-testid=download-cancel-" + slow + "]");
  ASSERT_TRUE(shown("[data-testid=download-row][data-uid=" + tide + "]", true, kDownloading)) << launcher->output();
  EXPECT_TRUE(shown("[data-testid=download-row][data-uid=" + slow + "]", false));
  EXPECT_FALSE(shown("[data-testid=download-row][data-uid=" + slow + "]", true, kNoGhost));
  EXPECT_TRUE(shown("[data-testid=downloads-empty-queue]"));
  step("downloads-cancelled-next-started", false);
  press("[data-testid=download-cancel-" + tide + "]");
  ASSERT_TRUE(shown("[data-testid=downloads-empty-active]")) << launcher->output();
  EXPECT_FALSE(shown("[data-testid=download-row]", true, kNoGhost));
  EXPECT_TRUE(pending(slow).is_null() && pending(tide).is_null()) << call("get_pending_downloads").dump();
  step("downloads-cancelled");

  // The downloads view while a game downloads: the transfer's row and the network chart drawing
  // its rate; then, once the file is let go on, the view empties again. The chart takes a sample
  // of the rate each second, and the rate spans the last two: whenever the view's rate has fallen
  // to nothing, a little more of the held file comes through, so that a sample finds it moving
  // however slow the page.
  click("[data-testid=game-item][data-uid=" + slow + "]");
  ASSERT_TRUE(shown("[data-testid=game-view-content][data-game=" + slow + "]"));
  ASSERT_NO_FATAL_FAILURE(cancelled_run_ended(slow, 2));
  press("[data-testid=game-install-button]");
  press("[data-testid=downloads-nav-button]");
  ASSERT_TRUE(shown("[data-testid=download-row][data-uid=" + slow + "]", true, kDownloading)) << launcher->output();
  const std::string rate_drawn =
      "return document.querySelector('[data-testid=downloads-network-chart] polyline')"
      "?.getAttribute('points').split(' ').some((p) => Number(p.split(',')[1]) < 38) ?? null;";
  const std::string rate_idle =
      "return parseFloat(document.querySelector('[data-testid=downloads-network-rate]')?.textContent"
      ".replace(',', '.') ?? '0') === 0;";
  EXPECT_TRUE(test::eventually(
      *launcher,
      [&] {
        if (driver->execute(rate_drawn) == true) return true;
        if (driver->execute(rate_idle) == true) demo.file_hold(slow).let_through(16u << 10);
        return false;
      },
      kPageReacts))
      << driver->execute(rate_drawn).dump();
  step("downloads-active", false);
  demo.file_hold(slow).open();
  ASSERT_TRUE(shown("[data-testid=downloads-empty-active]", true, kInstalled)) << launcher->output();

  // Back to the game's page, where the player goes on.
  click("[data-testid=game-item][data-uid=ember]");
  ASSERT_TRUE(shown("[data-testid=game-view-content][data-game=ember]"));

  // The settings dialog, tab by tab.
  press("[data-testid=settings-nav-button]");
  ASSERT_TRUE(shown("[data-testid=settings-modal]"));
  for (const char* tab : {"general", "download", "launch", "interface", "notifications", "network", "advanced"}) {
    press(std::string("[data-testid=settings-tab][data-tab=") + tab + "]");
    ASSERT_TRUE(shown(std::string("[data-testid=settings-panel-") + tab + "]"));
    step(std::string("settings-") + tab);
  }
  // The about box names the version the launcher was built as, the one it reports everywhere.
  EXPECT_TRUE(page_shows("return document.querySelector('[data-testid=settings-about-version]').textContent.trim();",
                         "Kestro Launcher " KESTRO_APP_VERSION, kPageReacts));
  press("[data-testid=settings-close-button]");
  ASSERT_TRUE(shown("[data-testid=settings-modal]", false));

  // Uninstall: the game's files go and the page offers the install again; only what the game
  // wrote there itself (the stand-in's record of its runs) stays, with the folder holding it.
  fs::path ember_folder;
  for (const Json& game : call("get_games")) {
    if (game.value("uid", "") == "ember") ember_folder = game["settings"].value("installPath", "");
  }
  ASSERT_TRUE(fs::exists(ember_folder / "Ember Tales.exe")) << ember_folder;
  choose_from_menu("[data-testid=game-actions-menu-trigger]", "Désinstaller");
  ASSERT_TRUE(shown("[data-testid=uninstall-estimate]"));
  step("uninstall-dialog");
  press("[data-testid=uninstall-confirm]");
  ASSERT_TRUE(shown("[data-testid=game-install-button]", true, kInstalled)) << launcher->output();
  EXPECT_FALSE(fs::exists(ember_folder / "Ember Tales.exe")) << ember_folder;
  EXPECT_FALSE(fs::exists(ember_folder / ".hashes.json")) << ember_folder;
  if (fs::exists(ember_folder)) {
    for (const auto& left : fs::recursive_directory_iterator(ember_folder)) {
      EXPECT_EQ(left.path().filename(), "stand-in-game.record.json") << left.path();
    }
  }
  step("uninstalled");

  // The next start, with the same folders: the stored sign-in holds, so the game's accounts are
  // still there and sync as before, with the player's rename kept. (The folder dialog answers the
  // link the test points at a folder from now on.)
  driver.reset();
  ASSERT_EQ(launcher->terminate(test::kProcessWait.limit), 0) << launcher->output();
  pick(sandbox.root() / "home");
  sandbox.env().set("KESTRO_LAUNCHER_TEST_PICK_DIR", picked_link().string());
  start();
  if (!ready()) return;
  click("[data-testid=game-item][data-uid=ember]");
  press("[data-testid=game-tab-accounts]");
  ASSERT_TRUE(page_shows(account_names, edited, kSignedIn)) << launcher->output();
  EXPECT_EQ(call("get_auth_status")["email"], "player@demo.kestro.example");
  step("accounts-next-start");

  // The install dialog puts a folder the player browses to to the core before anything is saved:
  // the home folder, a system folder and a game's folder are refused with the core's reason, in
  // French, and the choice stays as it was (with its room, not "not enough space" for the refused
  // folder).
  const Json settings_before = call("get_settings");
  press("[data-testid=library-nav-button]");
  std::string chosen;
  ASSERT_NO_FATAL_FAILURE(chosen = open_install_dialog("ember", "Ember Tales"));
  const std::string refusal_reason =
      "return document.querySelector('[data-testid=location-refused-reason]')?.textContent.trim() ?? null;";
  for (const auto& [folder, reason, name] :
       {std::tuple{sandbox.root() / "home", "Le chemin ne doit ni être ni contenir le dossier personnel", "home"},
        std::tuple{fs::path("/proc"), "Le chemin ne doit ni être ni contenir un dossier système", "system"},
        std::tuple{grove_folder, "Le chemin ne doit ni être le dossier d'un jeu ni se trouver dans l'un d'eux",
                   "game-folder"}}) {
    pick(folder);
    press("[data-testid=browse-button]");
    ASSERT_TRUE(page_shows(refusal_reason, reason, kPageReacts)) << launcher->output();
    EXPECT_TRUE(page_shows(kInstallPath, chosen));
    EXPECT_TRUE(page_shows("return document.querySelectorAll('[data-testid=space-warning]').length;", 0, kPageReacts));
    step(std::string("install-refused-") + name);
  }
  press("[data-testid=cancel-button]");
  ASSERT_TRUE(shown("[data-testid=install-modal]", false));
  const Json settings_after = call("get_settings");
  EXPECT_EQ(settings_after["installLocations"], settings_before["installLocations"]);
  EXPECT_EQ(settings_after["installPath"], settings_before["installPath"]);
  // Grove Keepers, installed in the default location at the journey's start, is still the
  // player's to verify.
  click("[data-testid=game-item][data-uid=grove]");
  ASSERT_TRUE(shown("[data-testid=game-view-content][data-game=grove]"));
  ASSERT_NO_FATAL_FAILURE(deep_verify());
  // (Its accounts tab: the demo's news are in English.)
  press("[data-testid=game-tab-accounts]");
  step("verified-after-refusals");
}

}  // namespace
}  // namespace kestro
