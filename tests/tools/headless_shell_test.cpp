#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/expected_of.hpp"
#include "tools/headless_shell.hpp"

namespace kestro::tools {
namespace {

using Op = HeadlessWindow::Op;

TEST(HeadlessWindow, FlagsFollowTheOperationsAndFailuresChangeNothing) {
  HeadlessWindow w("main");
  EXPECT_EQ(w.is_visible().value(), false);
  ASSERT_TRUE(w.show());
  // Sets the flag from outside, as if a user had minimized the window; it is not one of the
  // recorded calls listed at the end.
  w.set_minimized(true);
  ASSERT_TRUE(w.unminimize());
  ASSERT_TRUE(w.set_focus());
  ASSERT_TRUE(w.request_user_attention(shell::AttentionKind::Critical));
  auto f = w.flags();
  EXPECT_TRUE(f.visible);
  EXPECT_FALSE(f.minimized);
  EXPECT_TRUE(f.focused);
  EXPECT_EQ(f.attention, shell::AttentionKind::Critical);

  ASSERT_TRUE(w.hide());
  EXPECT_FALSE(w.flags().visible);
  // Hiding also takes the focus away, without a separate call.
  EXPECT_FALSE(w.flags().focused);

  // A scripted failure belongs to one operation and leaves the flags as they were; passing
  // nullopt, as done for Show below, lifts it.
  w.fail(Op::Show, "window is gone");
  EXPECT_EQ(test::error_of(w.show()), "window is gone");
  EXPECT_FALSE(w.flags().visible);
  w.fail(Op::IsVisible, "no answer");
  EXPECT_EQ(test::error_of(w.is_visible()), "no answer");
  w.fail(Op::Show, std::nullopt);
  EXPECT_TRUE(w.show());
  // Failed calls are recorded too: the second "show" and the second "is_visible" are the ones that
  // returned an error.
  EXPECT_EQ(w.calls(), (std::vector<std::string>{"is_visible", "show", "unminimize", "set_focus",
                                                 "request_user_attention", "hide", "show", "is_visible", "show"}));
}

TEST(HeadlessShell, RunCreatesTheWindowsRunsSetupThenTheDriver) {
  std::vector<std::string> order;
  HeadlessShell shell([&](const shell::ShellHooks&) {
    order.push_back("driver");
    return 7;
  });
  shell::AppContext ctx;
  ctx.windows = {{"main"}, {"splash"}};
  shell::ShellHooks hooks;
  hooks.setup = [&]() -> shell::ShellResult {
    // The text pushed depends on whether both windows can be found, so the expected order also
    // proves that they exist before setup runs.
    order.push_back(shell.headless_window("main") && shell.headless_window("splash") ? "setup with windows" : "setup");
    return {};
  };
  EXPECT_EQ(shell.run(ctx, hooks), 7);
  EXPECT_EQ(order, (std::vector<std::string>{"setup with windows", "driver"}));
}

TEST(HeadlessShell, WithoutADriverTheLoopRunsUntilExitOrRestart) {
  {
    HeadlessShell shell;
    std::thread other;
    shell::ShellHooks hooks;
    hooks.setup = [&]() -> shell::ShellResult {
      // The exit request may come before the loop has begun to wait, and it must not be lost then,
      // or run() would hang.
      other = std::thread([&] { shell.exit(3); });
      return {};
    };
    EXPECT_EQ(shell.run(shell::AppContext{}, hooks), 3);
    other.join();
    EXPECT_FALSE(shell.restart_requested());
  }
  HeadlessShell shell;
  shell::ShellHooks hooks;
  hooks.setup = [&]() -> shell::ShellResult {
    shell.restart();
    shell.exit(9);  // the first request ends the loop
    return {};
  };
  // The restart gives 0 and the later exit(9) changes nothing; restart_requested() is what tells a
  // restart from a plain exit with 0.
  EXPECT_EQ(shell.run(shell::AppContext{}, hooks), 0);
  EXPECT_TRUE(shell.restart_requested());
}

TEST(HeadlessShell, CloseRequestAsksTheWindowEventHook) {
  bool prevent = true;
  std::vector<std::string> seen;
  // The driver uses the shell it is being passed to. That works because it captures by reference
  // and is called only from run(), when the shell is complete.
  HeadlessShell shell([&](const shell::ShellHooks&) {
    // The hook returns true, which keeps the window. A false result therefore means either that
    // closing was prevented or, as in the third request, that there is no such window.
    EXPECT_FALSE(shell.request_close("main"));
    EXPECT_NE(shell.headless_window("main"), nullptr);
    prevent = false;
    EXPECT_TRUE(shell.request_close("main"));
    EXPECT_EQ(shell.headless_window("main"), nullptr);
    EXPECT_FALSE(shell.request_close("main")) << "already gone";
    // Closing the last window has set the exit code by now; -1 would show that no end of the loop
    // was requested.
    return shell.exit_code().value_or(-1);
  });
  shell::AppContext ctx;
  ctx.windows = {{"main"}};
  shell::ShellHooks hooks;
  hooks.on_window_event = [&](std::string_view label, shell::WindowEventKind) {
    seen.emplace_back(label);
    return prevent;
  };
  EXPECT_EQ(shell.run(ctx, hooks), 0) << "closing the last window ends the loop with 0";
  // Three requests but two entries: the hook is not asked about a window that is already gone.
  EXPECT_EQ(seen, (std::vector<std::string>{"main", "main"}));
}

TEST(HeadlessShell, ScriptedFolderPicks) {
  HeadlessShell shell;
  // Scripted picks are handed out in the order they were added, and nullopt plays a user who
  // cancels the dialog.
  shell.script_folder_pick(std::filesystem::path("/games"));
  shell.script_folder_pick(std::nullopt);
  EXPECT_EQ(shell.pick_folder(), std::filesystem::path("/games"));
  EXPECT_EQ(shell.pick_folder(), std::nullopt);
  EXPECT_EQ(shell.pick_folder(), std::nullopt) << "nothing scripted: cancelled";
}

TEST(HeadlessShell, TrayIsRecordedAndClicksReachItsHandlers) {
  HeadlessShell shell;
  shell.fail_tray("no tray here");
  EXPECT_EQ(test::error_of(shell.create_tray(shell::TraySpec{})), "no tray here");
  EXPECT_FALSE(shell.tray().has_value());
  // Lifts the scripted failure, so that the same call can succeed below.
  shell.fail_tray(std::nullopt);

  std::vector<std::string> clicks;
  shell::TraySpec tray_spec;
  tray_spec.tooltip = "Kestro Launcher";
  tray_spec.menu = {{"show", "Show", true}, {"quit", "Quit", true}};
  tray_spec.on_menu = [&](std::string_view id) { clicks.emplace_back(id); };
  tray_spec.on_icon = [&](const shell::TrayIconEvent& e) {
    clicks.push_back(e.button == shell::MouseButton::Left ? "left" : "other");
  };
  ASSERT_TRUE(shell.create_tray(tray_spec));
  EXPECT_EQ(shell.tray()->tooltip, "Kestro Launcher");
  shell.click_tray_menu("quit");
  // The right button is used so that "other" shows the event's button reaching the handler.
  shell.click_tray_icon({shell::TrayEventKind::Click, shell::MouseButton::Right, shell::ButtonState::Up, 0, 0});
  EXPECT_EQ(clicks, (std::vector<std::string>{"quit", "other"}));
}

TEST(HeadlessShell, EventsFromAnyThreadAreRecorded) {
  HeadlessShell shell;
  std::vector<std::thread> threads;
  // Four threads with 50 events each, and one more from the last thread, make the 201 expected
  // below. The numbers do not overlap: thread 2 sends 200 to 249.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shell, t] {
      for (int i = 0; i < 50; ++i)
        shell.events().emit("download-progress", "{\"n\":" + std::to_string(t * 100 + i) + "}");
      if (t == 3) shell.events().emit("download-complete", "null");
    });
  }
  EXPECT_TRUE(shell.wait_for_event("download-complete", std::chrono::seconds(30)));
  // The wait above ends with the last thread's final event while other threads may still be
  // emitting, so they are joined before counting.
  for (auto& t : threads) t.join();
  EXPECT_EQ(shell.emitted().size(), 201u);
  EXPECT_FALSE(shell.wait_for_event("games-loaded", std::chrono::milliseconds(1)));
}

// A tool left running prints each event and keeps none: what came before the observer is handed
// to it, what comes after goes to it alone; a wait for an event still sees every name.
TEST(HeadlessShell, EventsKeptUntilObservedThenOnlyPassedOn) {
  HeadlessShell shell({}, HeadlessShell::EventRecord::UntilObserved);
  shell.events().emit("games-loaded", "[]");
  EXPECT_EQ(shell.emitted().size(), 1u) << "kept until an observer takes it";
  std::vector<std::string> observed;
  // The event kept so far is handed over during this call, which is why it comes before the one
  // emitted next.
  shell.observe_events([&](const HeadlessShell::Event& e) { observed.push_back(e.name + " " + e.payload); });
  shell.events().emit("games-updated", "[1]");
  EXPECT_EQ(observed, (std::vector<std::string>{"games-loaded []", "games-updated [1]"}));
  EXPECT_TRUE(shell.emitted().empty());
  // With a timeout of zero this only asks whether the name has been seen already.
  EXPECT_TRUE(shell.wait_for_event("games-updated", std::chrono::milliseconds(0)));
  EXPECT_FALSE(shell.wait_for_event("games-error", std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace kestro::tools
