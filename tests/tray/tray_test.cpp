// The main window's close rule, the tray (menu, icon, handlers), the tray commands, the restart
// command and the second start, against the headless shell.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app/configuration.hpp"
#include "core/app/run.hpp"
#include "core/app/setup.hpp"
#include "core/shell/restart_state.hpp"
#include "core/tray/app_icon.hpp"
#include "core/tray/tray.hpp"
#include "support/app_harness.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"

namespace kestro::tray {
namespace {

using Calls = std::vector<std::string>;

// Gives each test a launcher set up on a headless shell, with its own settings folder and captured
// log. Tests that check window calls start from fresh_main_window(), act through the shell or a
// command, and compare new_calls() with the exact sequence expected.
class Tray : public ::testing::Test {
 protected:
  Tray() { h.shell().attach(make_shell_hooks(h.app(), app::SetupCaptures{})); }

  std::shared_ptr<tools::HeadlessWindow> main_window() { return h.shell().headless_window("main"); }
  // The main window as the user left it, with its record of calls emptied.
  std::shared_ptr<tools::HeadlessWindow> fresh_main_window(bool visible, bool minimized = false) {
    // A window left from an earlier case would keep its flags and injected failures, so it is
    // replaced and not reused.
    h.shell().remove_window("main");
    auto w = h.shell().add_window("main");
    if (visible) (void)w->show();
    w->set_minimized(minimized);
    // Taken last, so that the show() above does not count as a call made by the code under test.
    calls_before_ = w->calls().size();
    return w;
  }
  // The calls made on the main window since fresh_main_window(). It looks the window up by name,
  // so the test must not have closed or removed it: there would be no window to read.
  Calls new_calls() {
    const auto all = main_window()->calls();
    return Calls(all.begin() + static_cast<std::ptrdiff_t>(calls_before_), all.end());
  }
  // The close rule picks up a file written after the setup, so a test may call this at any point
  // before the close.
  void write_settings(const std::string& json) { test::write_file(sandbox.config_dir() / "settings.json", json); }
  // The text must match in full, where messages_containing() is satisfied by a part of it.
  bool logged(log::Level level, const std::string& message) const {
    for (const auto& line : logs.lines()) {
      if (line.level == level && line.message == message) return true;
    }
    return false;
  }

  // The order of these members matters: the harness is built last, so it finds the sandbox in
  // place and the log capture gets the lines of its setup, such as "System tray initialized".
  test::Sandbox sandbox;
  test::LogCapture logs;
  test::AppHarness h;
  std::size_t calls_before_ = 0;
};

TEST(TrayCloseRule, FollowsMinimizeToTrayUnlessRestartingOrNoTrayIconIsShown) {
  // Shown: a tray was built and a host displays it. NoHost: it was built but nothing displays it.
  // NotBuilt: the shell refused to build it during setup.
  enum class TrayIcon { Shown, NoHost, NotBuilt };
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // none: no settings file
    bool restarting;
    TrayIcon tray;
    bool prevented;
    const char* line;
  };
  constexpr const char* kHidden = "Close prevented - minimized to tray per user settings";
  constexpr const char* kNoTray = "Window closing - no tray icon is shown to bring it back";
  // The cases pin the order of the checks: a restart comes first, then minimizeToTray, then the
  // tray icon. With minimizeToTray off and no host, for instance, the line names the user settings
  // and not the missing icon. A missing or broken file counts as minimizeToTray on.
  const Case cases[] = {
      {"no settings file", std::nullopt, false, TrayIcon::Shown, true, kHidden},
      {"minimizeToTray on", R"({"minimizeToTray":true})", false, TrayIcon::Shown, true, kHidden},
      {"minimizeToTray off", R"({"minimizeToTray":false})", false, TrayIcon::Shown, false,
       "Window closing - quit action per user settings"},
      {"broken settings file", "{", false, TrayIcon::Shown, true, kHidden},
      // The settings are not consulted: a broken file would otherwise keep the window.
      {"restart in progress", "{", true, TrayIcon::Shown, false, "Close allowed - app restart in progress"},
      // Hidden with nothing on screen to bring it back, the launcher would run on unseen.
      {"no tray host", std::nullopt, false, TrayIcon::NoHost, false, kNoTray},
      {"no tray host, minimizeToTray on", R"({"minimizeToTray":true})", false, TrayIcon::NoHost, false, kNoTray},
      {"tray not built", std::nullopt, false, TrayIcon::NotBuilt, false, kNoTray},
      {"no tray host, minimizeToTray off", R"({"minimizeToTray":false})", false, TrayIcon::NoHost, false,
       "Window closing - quit action per user settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Sandbox own;
    test::LogCapture lines;
    std::optional<test::AppHarness> built;
    if (c.tray == TrayIcon::NotBuilt) {
      // The setup hook goes on without a tray when the shell cannot build one.
      built.emplace(dispatch::CommandTable{});
      // Has to come before setup_app(), which is where the tray gets built.
      built->shell().fail_tray("No tray host");
      ASSERT_TRUE(setup_app(built->app(), app::SetupCaptures{}));
    } else {
      built.emplace();
    }
    test::AppHarness& app = *built;
    app.shell().attach(make_shell_hooks(app.app(), app::SetupCaptures{}));
    app.shell().set_tray_host(c.tray == TrayIcon::Shown);
    if (c.settings) test::write_file(own.config_dir() / "settings.json", *c.settings);
    if (c.restarting) app.app().try_state<shell::RestartState>()->mark_restarting();
    // Visible to begin with, so a hidden window further down is the work of the close request.
    ASSERT_TRUE(app.shell().headless_window("main")->flags().visible);

    // request_close() returns true when the close went ahead and false when it was prevented.
    EXPECT_EQ(app.shell().request_close("main"), !c.prevented);
    auto window = app.shell().headless_window("main");
    if (c.prevented) {
      ASSERT_NE(window, nullptr);
      EXPECT_FALSE(window->flags().visible) << "hidden into the tray";
      EXPECT_FALSE(app.shell().exit_code().has_value()) << "the launcher keeps running";
    } else {
      EXPECT_EQ(window, nullptr);
      EXPECT_EQ(app.shell().exit_code(), 0) << "the last window's close ends the launcher";
    }
    EXPECT_EQ(lines.messages_containing(c.line).size(), 1u);
  }
}

// The host is looked at anew on each close, so the answer changes within one run without a new
// setup.
TEST_F(Tray, CloseFollowsTheTrayHostAsItComesAndGoes) {
  h.shell().set_tray_host(false);
  h.shell().add_window("other");
  EXPECT_TRUE(h.shell().request_close("other")) << "no tray icon: the close goes ahead";
  h.shell().set_tray_host(true);
  EXPECT_FALSE(h.shell().request_close("main")) << "a tray host came: closing hides again";
  EXPECT_FALSE(main_window()->flags().visible);
  h.shell().set_tray_host(false);
  EXPECT_TRUE(h.shell().request_close("main"));
  EXPECT_EQ(h.shell().exit_code(), 0);
}

// The rule does not look at which window is closing: it hides main and keeps the one that was
// asked to close.
TEST_F(Tray, CloseOfAnotherWindowHidesTheMainOneAndWithoutItStillAnswers) {
  h.shell().add_window("other");
  EXPECT_FALSE(h.shell().request_close("other")) << "prevented by minimizeToTray (default on)";
  EXPECT_FALSE(main_window()->flags().visible);
  h.shell().remove_window("main");
  EXPECT_FALSE(h.shell().request_close("other")) << "prevented even with no main window to hide";
  EXPECT_NE(h.shell().headless_window("other"), nullptr);
}

TEST_F(Tray, MenuAsBuiltAtSetup) {
  const auto tray = h.shell().tray();
  ASSERT_TRUE(tray.has_value());
  ASSERT_EQ(tray->menu.size(), 4u);
  const std::vector<shell::TrayMenuItem> expected = {
      {"show", "Show Kestro Launcher", true},
      {"hide", "Hide", true},
      {"sep", "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500", false},
      {"quit", "Quit", true},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(tray->menu[i].id, expected[i].id);
    EXPECT_EQ(tray->menu[i].text, expected[i].text);
    EXPECT_EQ(tray->menu[i].enabled, expected[i].enabled) << expected[i].id;
  }
  EXPECT_EQ(tray->tooltip, "Kestro Launcher");
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_EQ(tray->click_stand_in_item, "show");

  // The tray and the window show the embedded icon, not the plain default one.
  const auto icon = load_tray_icon_image();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(tray->icon.width, icon->width);
  EXPECT_EQ(tray->icon.rgba, icon->rgba);
  ASSERT_TRUE(main_window()->flags().icon.has_value());
  EXPECT_EQ(main_window()->flags().icon->rgba, icon->rgba);
}

TEST(TrayIcon, FallsBackToTheDefaultWindowIconThenFails) {
  test::Sandbox sandbox;
  test::LogCapture logs;
  tools::HeadlessShell shell;
  dispatch::App app(shell, app::build_app_context(), dispatch::CommandTable{}, {.workers = 1, .blocking_threads = 1});
  // With no icon passed in, the tray takes the context's default window icon.
  ASSERT_TRUE(setup_system_tray(app, std::nullopt));
  EXPECT_EQ(shell.tray()->icon.rgba, app.context().default_window_icon.rgba);
  EXPECT_EQ(logs.messages_containing("System tray initialized").size(), 1u);

  shell::AppContext bare = app::build_app_context();
  // An empty image counts as no icon, so nothing remains to fall back on and the setup reports an
  // error without leaving a tray behind.
  bare.default_window_icon = shell::IconImage{};
  tools::HeadlessShell shell2;
  dispatch::App app2(shell2, bare, dispatch::CommandTable{}, {.workers = 1, .blocking_threads = 1});
  const auto r = setup_system_tray(app2, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Missing tray icon");
  EXPECT_FALSE(shell2.tray().has_value());
}

TEST(TrayIcon, SetupGoesOnWithoutATrayAndStillShowsTheWindow) {
  test::Sandbox sandbox;
  test::LogCapture logs;
  tools::HeadlessShell shell;
  shell.fail_tray("No tray host");
  dispatch::App app(shell, app::build_app_context(), dispatch::CommandTable{}, {.workers = 1, .blocking_threads = 1});
  auto window = shell.add_window("main");
  window->fail(tools::HeadlessWindow::Op::SetIcon, "icons are not supported");
  ASSERT_TRUE(setup_app(app, app::SetupCaptures{}));
  EXPECT_TRUE(window->flags().visible);
  // Both lines join a fixed text with the shell's own error. The tray failure is logged as an
  // error, the icon failure only as a warning.
  bool error_line = false;
  bool icon_line = false;
  for (const auto& line : logs.lines()) {
    error_line |= line.level == log::Level::Error && line.message == "Failed to setup system tray: No tray host";
    icon_line |= line.level == log::Level::Warn && line.message == "Failed to set window icon: icons are not supported";
  }
  EXPECT_TRUE(error_line);
  EXPECT_TRUE(icon_line);
  EXPECT_TRUE(logs.messages_containing("System tray initialized").empty());
}

// A directive for one module of the launcher (kestro_launcher_lib::services::tray=debug) reaches
// the lines of that module: each carries the module path of the code that logs it.
TEST_F(Tray, LinesCarryTheModulePathOfTheirCode) {
  // Gives the target of the first line with exactly this message. The text for no match makes a
  // failed check say that the line is missing and not that its target is wrong.
  const auto target_of = [](const test::LogCapture& capture, const std::string& message) {
    for (const auto& line : capture.lines()) {
      if (line.message == message) return line.target;
    }
    return std::string("(not logged)");
  };
  (void)h.call("show_tray_notification", R"({"title":"T","body":"B"})");
  (void)h.call("minimize_to_tray");
  (void)h.shell().request_close("main");
  EXPECT_EQ(target_of(logs, "System tray initialized"), "kestro_launcher_lib::services::tray");
  EXPECT_EQ(target_of(logs, "Notification: T - B"), "kestro_launcher_lib::services::tray");
  EXPECT_EQ(target_of(logs, "Close prevented - minimized to tray per user settings"),
            "kestro_launcher_lib::services::tray");
  // Hiding by command and hiding by close are logged from different modules, so a directive can
  // reach one without the other.
  EXPECT_EQ(target_of(logs, "Window minimized to tray"), "kestro_launcher_lib::commands::tray");

  // The fixture's tray was built, so the failure line needs a second launcher. The same capture
  // takes its lines too.
  tools::HeadlessShell shell;
  shell.fail_tray("No tray host");
  dispatch::App app(shell, app::build_app_context(), dispatch::CommandTable{}, {.workers = 1, .blocking_threads = 1});
  ASSERT_TRUE(setup_app(app, app::SetupCaptures{}));
  EXPECT_EQ(target_of(logs, "Failed to setup system tray: No tray host"), "kestro_launcher_lib");
}

TEST_F(Tray, MenuEntries) {
  struct Case {
    const char* id;
    bool visible_before;
    bool minimized_before;
    Calls calls;
    bool visible_after;
  };
  // Show and hide do not look at the window's state first: hiding a hidden window still calls
  // hide. Ids are case-sensitive, and an unknown or empty id does nothing.
  const Case cases[] = {
      {"show", false, true, {"show", "unminimize", "set_focus"}, true},
      {"show", true, false, {"show", "unminimize", "set_focus"}, true},
      {"hide", true, false, {"hide"}, false},
      {"hide", false, false, {"hide"}, false},
      {"sep", true, false, {}, true},
      {"Show", false, false, {}, false},
      {"", true, false, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto w = fresh_main_window(c.visible_before, c.minimized_before);
    h.shell().click_tray_menu(c.id);
    EXPECT_EQ(new_calls(), c.calls);
    EXPECT_EQ(w->flags().visible, c.visible_after);
    if (c.calls.size() == 3) {
      EXPECT_FALSE(w->flags().minimized);
      EXPECT_TRUE(w->flags().focused);
    }
  }
  EXPECT_FALSE(h.shell().exit_code().has_value());

  // Each step's error is passed over.
  auto w = fresh_main_window(false, true);
  w->fail(tools::HeadlessWindow::Op::Show, "cannot show");
  h.shell().click_tray_menu("show");
  EXPECT_EQ(new_calls(), (Calls{"show", "unminimize", "set_focus"}));

  h.shell().remove_window("main");
  h.shell().click_tray_menu("show");
  h.shell().click_tray_menu("hide");
  EXPECT_FALSE(h.shell().exit_code().has_value());
}

TEST_F(Tray, QuitEndsTheLauncherWhateverMinimizeToTraySays) {
  write_settings(R"({"minimizeToTray":true})");
  h.shell().click_tray_menu("quit");
  // Quit ends with status 0, with no restart and without passing through the close rule.
  EXPECT_EQ(h.shell().exit_code(), 0);
  EXPECT_FALSE(h.shell().restart_requested());
  EXPECT_TRUE(logs.messages_containing("Close prevented").empty()) << "quitting is no close request";
}

TEST_F(Tray, IconClicks) {
  struct Case {
    const char* name;
    shell::TrayIconEvent event;
    bool visible_before;
    Calls calls;
  };
  const auto ev = [](shell::TrayEventKind k, shell::MouseButton b, shell::ButtonState s) {
    return shell::TrayIconEvent{k, b, s, 10, 20};
  };
  using K = shell::TrayEventKind;
  using B = shell::MouseButton;
  using S = shell::ButtonState;
  // Only the release of the left button in a plain click acts; a double click does not, though it
  // too carries left and up. A visible window is just focused.
  const Case cases[] = {
      {"left release, hidden", ev(K::Click, B::Left, S::Up), false, {"is_visible", "show", "unminimize", "set_focus"}},
      {"left release, visible", ev(K::Click, B::Left, S::Up), true, {"is_visible", "set_focus"}},
      {"left press", ev(K::Click, B::Left, S::Down), false, {}},
      {"right release", ev(K::Click, B::Right, S::Up), false, {}},
      {"middle release", ev(K::Click, B::Middle, S::Up), false, {}},
      {"double click", ev(K::DoubleClick, B::Left, S::Up), false, {}},
      {"enter", ev(K::Enter, B::Left, S::Up), false, {}},
      {"move", ev(K::Move, B::Left, S::Up), false, {}},
      {"leave", ev(K::Leave, B::Left, S::Up), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Minimized in each case, which shows that the branch follows is_visible alone: the visible
    // window gets no unminimize.
    auto w = fresh_main_window(c.visible_before, true);
    h.shell().click_tray_icon(c.event);
    EXPECT_EQ(new_calls(), c.calls);
  }

  // When visibility cannot be told, the window is brought back in full.
  auto w = fresh_main_window(true);
  w->fail(tools::HeadlessWindow::Op::IsVisible, "unknown");
  h.shell().click_tray_icon(ev(K::Click, B::Left, S::Up));
  EXPECT_EQ(new_calls(), (Calls{"is_visible", "show", "unminimize", "set_focus"}));

  h.shell().remove_window("main");
  h.shell().click_tray_icon(ev(K::Click, B::Left, S::Up));  // nothing to act on
}

TEST_F(Tray, WindowCommands) {
  auto w = fresh_main_window(true);
  EXPECT_EQ(h.call("is_window_visible").json, "true");
  auto a = h.call("minimize_to_tray");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  EXPECT_FALSE(w->flags().visible);
  EXPECT_TRUE(logged(log::Level::Debug, "Window minimized to tray"));
  EXPECT_EQ(h.call("is_window_visible").json, "false");

  w->set_minimized(true);
  a = h.call("show_from_tray");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  EXPECT_TRUE(w->flags().visible);
  EXPECT_FALSE(w->flags().minimized);
  EXPECT_TRUE(w->flags().focused);
  EXPECT_TRUE(logged(log::Level::Debug, "Window shown from tray"));

  // The shell's error text, and for show_from_tray the first failing step ends it.
  w = fresh_main_window(false);
  // show is done, unminimize fails, set_focus is not reached. The tray menu's show entry differs:
  // it goes on to the later steps after a failure.
  w->fail(tools::HeadlessWindow::Op::Unminimize, "unminimize failed");
  a = h.call("show_from_tray");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"("unminimize failed")");
  EXPECT_EQ(new_calls(), (Calls{"show", "unminimize"}));
  w->fail(tools::HeadlessWindow::Op::Hide, "hide failed");
  EXPECT_EQ(h.call("minimize_to_tray").json, R"("hide failed")");
  // Unlike the icon click, which treats this error as a hidden window, the command passes it on to
  // the caller.
  w->fail(tools::HeadlessWindow::Op::IsVisible, "no answer");
  a = h.call("is_window_visible");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"("no answer")");

  h.shell().remove_window("main");
  for (const char* name : {"minimize_to_tray", "show_from_tray", "is_window_visible"}) {
    a = h.call(name);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.json, R"("Main window not found")") << name;
  }
}

TEST_F(Tray, NotificationIsOneLogLineWithOrWithoutAWindow) {
  // Empty texts are accepted and still logged, which leaves two spaces after the colon in the line
  // checked below. A missing body, in the last check, is refused.
  const std::pair<const char*, const char*> cases[] = {{"Download complete", "Vizoz is ready"}, {"", ""}};
  for (const auto& [title, body] : cases) {
    const auto a = h.call("show_tray_notification", nlohmann::json{{"title", title}, {"body", body}}.dump());
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, "null");
  }
  h.shell().remove_window("main");
  EXPECT_TRUE(h.call("show_tray_notification", R"({"title":"T","body":"B"})").ok);
  EXPECT_TRUE(logged(log::Level::Info, "Notification: Download complete - Vizoz is ready"));
  EXPECT_TRUE(logged(log::Level::Info, "Notification:  - "));
  EXPECT_TRUE(logged(log::Level::Info, "Notification: T - B"));
  EXPECT_FALSE(h.call("show_tray_notification", R"({"title":"only a title"})").ok);
}

TEST_F(Tray, RestartMarksTheFlagAsksTheShellAndNeverAnswers) {
  // Set from the shell's exit hook, which lets the test wait for the restart request without
  // polling.
  std::promise<void> restart_asked;
  h.shell().on_exit_requested([&] { restart_asked.set_value(); });
  // send() hands back a future at once. call() would wait for an answer that does not come.
  auto answer = h.send("restart_app");

  // The 30 seconds are only a limit for a stuck run; the wait ends as soon as the request arrives.
  // The checks below must stay after it, as the command may not have got that far before.
  ASSERT_EQ(restart_asked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(h.shell().restart_requested());
  EXPECT_TRUE(h.app().try_state<shell::RestartState>()->restarting());
  // The handler has passed its restart request and waits for the process to end (a short look, as
  // an answer that must not come cannot be late).
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  // From now on a close goes ahead, whatever minimizeToTray says.
  write_settings(R"({"minimizeToTray":true})");
  // The restart flag set by the command is what lets this through: by the settings alone the
  // window would be hidden.
  EXPECT_TRUE(h.shell().request_close("main"));
  EXPECT_EQ(h.shell().headless_window("main"), nullptr);
}

TEST_F(Tray, SecondStartBringsTheMainWindowForward) {
  // One round starts from hidden and minimized, the other from visible and not minimized; the
  // calls are the same for both.
  for (const bool visible : {false, true}) {
    SCOPED_TRACE(visible ? "visible" : "hidden");
    auto w = fresh_main_window(visible, !visible);
    // The arguments and the folder change nothing in the calls: the empty ones further down give
    // the same four.
    h.shell().second_start({"kestro-launcher", "--anything", "game://42"}, "/nowhere");
    EXPECT_EQ(new_calls(), (Calls{"show", "unminimize", "set_focus", "request_user_attention"}));
    const auto f = w->flags();
    EXPECT_TRUE(f.visible);
    EXPECT_FALSE(f.minimized);
    EXPECT_TRUE(f.focused);
    EXPECT_EQ(f.attention, shell::AttentionKind::Critical);
  }

  // A failing step does not stop the later ones.
  auto w = fresh_main_window(false);
  // Fails the first and the third step, so both the second and the last one are seen to run after
  // a failure.
  w->fail(tools::HeadlessWindow::Op::Show, "cannot show");
  w->fail(tools::HeadlessWindow::Op::SetFocus, "cannot focus");
  h.shell().second_start({}, "");
  EXPECT_EQ(new_calls(), (Calls{"show", "unminimize", "set_focus", "request_user_attention"}));

  h.shell().remove_window("main");
  // With no main window there is nothing to bring forward, and the running launcher stays up.
  h.shell().second_start({"x"}, "/");
  EXPECT_FALSE(h.shell().exit_code().has_value());
}

}  // namespace
}  // namespace kestro::tray
