// The real launcher's process life under a virtual display: closing the main window hides it or
// ends the launcher by the setting, a second start is handed over to the running instance and
// brings its window back, a restart replaces the process image while one instance holds the
// single-instance lock, and no process of the launcher's (its own, the web view's helpers) holds
// the secrets it was started with.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "desktop/launcher_process.hpp"
#include "desktop/tray_host.hpp"
#include "support/build_paths.hpp"
#include "support/sandbox.hpp"
#include "support/secret_env.hpp"
#include "support/text_match.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::eventually;
using test::Launcher;
using test::request_close;

constexpr const char* kTitle = "Kestro Launcher";
constexpr const char* kBanner = "Starting Kestro Launcher v3.0.0";
constexpr const char* kFirstPaint = "UI first paint after";

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Whether the keyboard focus is on `w` or inside it.
bool focused(Display* dpy, Window w) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  while (focus != 0 && focus != PointerRoot && focus != DefaultRootWindow(dpy)) {
    if (focus == w) return true;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, focus, &root, &parent, &children, &n)) return false;
    if (children) XFree(children);
    focus = parent;
  }
  return false;
}

bool urgent(Display* dpy, Window w) {
  XWMHints* hints = XGetWMHints(dpy, w);
  const bool on = hints && (hints->flags & XUrgencyHint);
  if (hints) XFree(hints);
  return on;
}

void click(Display* dpy, Window w, int x, int y) {
  int root_x = 0, root_y = 0;
  Window child = 0;
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), x, y, &root_x, &root_y, &child);
  XTestFakeMotionEvent(dpy, -1, root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
}

// kestro-invoke with one call, on the test's folders: its exit status and everything it wrote.
// kestro-invoke, with `environment` ("NAME='value' ...") before it.
std::pair<int, std::string> run_invoke(const std::string& environment = {}) {
  const std::string cmd =
      environment + " '" + std::string(test::invoke_path()) + "' get_install_path '{}' 2>&1 </dev/null";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int raw = pclose(p);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

// The processes holding a lock on `file`, from the kernel's lock table.
std::vector<pid_t> lock_holders(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  std::ostringstream id;
  id << std::hex;
  id.width(2);
  id.fill('0');
  id << major(st.st_dev) << ':';
  id.width(2);
  id << minor(st.st_dev) << ':' << std::dec << st.st_ino;
  std::vector<pid_t> holders;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  WRITE 11997 fe:00:10952841 0 EOF"
    std::istringstream in(line);
    std::string n, kind, mode, access, dev;
    pid_t pid = 0;
    in >> n >> kind;
    if (kind == "->") in >> kind;  // a waiter, listed under the holder
    in >> mode >> access >> pid >> dev;
    if (dev == id.str()) holders.push_back(pid);
  }
  return holders;
}

// What /proc shows of a process: its record, its name, or its environment ("NAME=value" entries,
// each ended by a NUL); empty once it has ended, which it may do while it is read (the read then
// fails with "no such process").
std::string proc_text(pid_t pid, const char* what) {
  const int fd = ::open((fs::path("/proc") / std::to_string(pid) / what).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return got < 0 ? std::string() : text;
}

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = 0;  // 'Z' for a process that ended and was not reaped yet
};

// Every process /proc shows, with its parent and state.
std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> table;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string stat = proc_text(std::stoi(name), "stat");
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream rest(stat.substr(name_end + 1));
    ProcessEntry entry;
    entry.pid = std::stoi(name);
    if (rest >> entry.state >> entry.parent) table.push_back(entry);
  }
  return table;
}

// The processes below `pid`: its children, theirs, and so on.
std::vector<pid_t> descendants(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  for (const ProcessEntry& entry : process_table()) children.emplace(entry.parent, entry.pid);
  std::vector<pid_t> found;
  for (std::vector<pid_t> below{pid}; !below.empty();) {
    const pid_t p = below.back();
    below.pop_back();
    for (auto [it, last] = children.equal_range(p); it != last; ++it) {
      found.push_back(it->second);
      below.push_back(it->second);
    }
  }
  return found;
}

// The children of `pid`: those that run, and the zombies.
struct Children {
  std::vector<pid_t> live;
  std::vector<pid_t> zombies;
};
Children children_of(pid_t pid) {
  Children children;
  for (const ProcessEntry& entry : process_table()) {
    if (entry.parent == pid) (entry.state == 'Z' ? children.zombies : children.live).push_back(entry.pid);
  }
  return children;
}

std::string pid_list(const std::vector<pid_t>& pids) {
  std::string text;
  for (const pid_t p : pids) text += (text.empty() ? "" : " ") + std::to_string(p);
  return text;
}

class DesktopInstance : public ::testing::Test {
 protected:
  DesktopInstance() {
    sandbox.env().set("SPDLOG_LEVEL", "kestro_launcher=debug,webview_shell=debug");
    sandbox.env().set("NO_COLOR", "1");
  }

  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr)
        << "run this suite in a virtual display (as CTest does, tests/support/with_display.sh)";
    dpy.reset(XOpenDisplay(nullptr));
    ASSERT_NE(dpy, nullptr);
  }

  // Waits for the page of the image started last (a restart starts another) and answers its
  // mapped main window.
  Window main_window(Launcher& launcher) {
    EXPECT_TRUE(launcher.wait_for(
        [&](const std::string&) {
          const std::size_t painted = launcher.count(kFirstPaint);
          return painted > 0 && painted >= launcher.count(kBanner);
        },
        test::kWindowWait.limit))
        << launcher.output();
    std::optional<test::TopLevel> w;
    EXPECT_TRUE(eventually(launcher, [&] {
      w = test::find_window(dpy.get(), kTitle);
      return w && w->viewable;
    })) << "no window titled Kestro Launcher";
    return w ? w->id : 0;
  }

  // Where the page of the image started last shows the placeholder's restart button.
  std::optional<std::pair<int, int>> restart_button(Launcher& launcher) {
    constexpr const char* kButton = "placeholder: restart button at";
    const std::size_t images = launcher.count(kBanner);
    if (!launcher.wait_for([&](const std::string&) { return launcher.count(kButton) >= images; },
                           test::kWindowWait.limit)) {
      return std::nullopt;
    }
    const std::string& out = launcher.output();
    const auto m = test::search(out.substr(out.rfind(kButton)), R"(placeholder: restart button at (\d+) (\d+))");
    if (!m) return std::nullopt;
    return std::pair{std::stoi((*m)[1]), std::stoi((*m)[2])};
  }

  test::Sandbox sandbox;
  DisplayPtr dpy;
};

TEST_F(DesktopInstance, CloseHidesIntoTheTrayAndASecondStartBringsTheWindowBack) {
  test::FakeWatcher tray_host;
  Launcher first;
  ASSERT_TRUE(first.started());
  const Window w = main_window(first);
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(first.wait_for_text("System tray initialized")) << first.output();
  ASSERT_TRUE(eventually(first, [&] {
    test::FakeWatcher::dispatch();
    return first.count("The tray host shows the tray icon") == 1;
  })) << first.output();

  request_close(dpy.get(), w);
  EXPECT_TRUE(eventually(first, [&] { return !test::viewable(dpy.get(), w); })) << "closing hides the window";
  EXPECT_TRUE(first.wait_for_text("Close prevented - minimized to tray per user settings")) << first.output();
  XSetInputFocus(dpy.get(), PointerRoot, RevertToPointerRoot, CurrentTime);
  XFlush(dpy.get());

  // --help is answered by the new process itself and never reaches the running one.
  Launcher help({"--help"});
  EXPECT_EQ(help.wait_exit(test::kWindowWait.limit), 0) << help.output();
  EXPECT_EQ(help.output().rfind("usage: kestro-launcher", 0), 0u) << help.output();

  std::optional<Launcher> second;
  {
    // The hand-over needs no display of its own: it comes before the window.
    test::ScopedEnv no_display;
    no_display.unset("DISPLAY");
    second.emplace(std::vector<std::string>{"kestro://game/42", "--", "--ignored"});
  }
  ASSERT_TRUE(second->started());
  // A bound for a stuck start, not a speed goal: on a loaded machine the hand-over took over 2 s.
  EXPECT_EQ(second->wait_exit(test::kWindowWait.limit), 0) << second->output();
  EXPECT_NE(second->output().find("this start was handed over"), std::string::npos) << second->output();
  EXPECT_EQ(second->output().find(kFirstPaint), std::string::npos) << "the second start opens no window";

  EXPECT_TRUE(
      eventually(first, [&] { return test::viewable(dpy.get(), w) && focused(dpy.get(), w) && urgent(dpy.get(), w); }))
      << "shown " << test::viewable(dpy.get(), w) << ", focused " << focused(dpy.get(), w) << ", urgent "
      << urgent(dpy.get(), w);
  EXPECT_TRUE(first.wait_for_text("A second start was handed over (4 arguments)")) << first.output();
  EXPECT_EQ(first.count("A second start was handed over"), 1u) << first.output();

  EXPECT_EQ(first.terminate(test::kProcessWait.limit), 0) << first.output();
  // The tray came up without a complaint from the toolkit or the tray library.
  for (const char* bad :
       {"Failed to setup system tray", "CRITICAL", "ERROR webview_shell", " WARN webview_shell::tray"}) {
    EXPECT_EQ(first.output().find(bad), std::string::npos) << bad << "\n" << first.output();
  }
}

TEST_F(DesktopInstance, CloseEndsTheLauncherWhenMinimizeToTrayIsOff) {
  test::write_file(sandbox.config_dir() / "settings.json", R"({"minimizeToTray":false})");
  Launcher launcher;
  ASSERT_TRUE(launcher.started());
  const Window w = main_window(launcher);
  ASSERT_NE(w, 0u);
  request_close(dpy.get(), w);
  EXPECT_EQ(launcher.wait_exit(test::kWindowWait.limit), 0) << launcher.output();
  EXPECT_NE(launcher.output().find("Window closing - quit action per user settings"), std::string::npos)
      << launcher.output();
}

// Stock desktops without a tray host (and a bare virtual display): a hidden window could not be
// brought back, so closing it ends the launcher although minimizeToTray is on.
TEST_F(DesktopInstance, CloseEndsTheLauncherWhenNoTrayIconIsShown) {
  Launcher launcher;
  ASSERT_TRUE(launcher.started());
  const Window w = main_window(launcher);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(launcher.wait_for_text("No tray host on the session bus: the tray icon is not shown"))
      << launcher.output();
  request_close(dpy.get(), w);
  EXPECT_EQ(launcher.wait_exit(test::kWindowWait.limit), 0) << launcher.output();
  EXPECT_NE(launcher.output().find("Window closing - no tray icon is shown to bring it back"), std::string::npos)
      << launcher.output();
}

// The launcher's secrets in its environment: it takes them out of its own at start, so that the
// web view's helper processes, which the toolkit starts with the launcher's environment, get none
// of them, nor does /proc/<pid>/environ show them (any process of the user may read it), while the
// signing report still finds them set. A restart hands them on to the new image, where all of that
// holds again.
TEST_F(DesktopInstance, TheSecretsReachNoProcessOfTheLauncherBeforeOrAfterARestart) {
  test::set_launcher_secrets(sandbox.env());
  constexpr const char* kSigningReport = "placeholder: signing variables missing ";
  const std::string all_set = std::string(kSigningReport) + "[]";

  Launcher launcher;
  ASSERT_TRUE(launcher.started());
  const Window w = main_window(launcher);
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(launcher.wait_for_text(all_set)) << launcher.output();

  const auto expect_no_secrets = [&](const std::string& when) {
    // The web view's web and network processes are there once its page has painted.
    std::vector<pid_t> processes;
    const auto named = [&](const std::string& prefix) {
      return std::any_of(processes.begin(), processes.end(),
                         [&](pid_t p) { return proc_text(p, "comm").starts_with(prefix); });
    };
    EXPECT_TRUE(eventually(launcher,
                           [&] {
                             processes = descendants(launcher.pid());
                             return named("WebKitWeb") && named("WebKitNetwork");
                           }))
        << when << ": no web view processes below the launcher";
    processes.push_back(launcher.pid());
    for (const pid_t p : processes) {
      const std::string env = proc_text(p, "environ");
      if (env.empty()) continue;  // ended meanwhile
      test::expect_no_secrets(env, when + ", " + proc_text(p, "comm"));
    }
  };
  expect_no_secrets("at start");

  const auto button = restart_button(launcher);
  ASSERT_TRUE(button) << launcher.output();
  click(dpy.get(), w, button->first, button->second);
  EXPECT_TRUE(launcher.wait_for([&](const std::string&) { return launcher.count(kSigningReport) == 2; },
                                test::kWindowWait.limit))
      << launcher.output();
  EXPECT_EQ(launcher.count(all_set), 2u) << "the new image finds the secrets set\n" << launcher.output();
  EXPECT_EQ(launcher.count(kBanner), 2u) << launcher.output();
  expect_no_secrets("after the restart");
  EXPECT_EQ(launcher.terminate(test::kProcessWait.limit), 0) << launcher.output();
}

TEST_F(DesktopInstance, RestartStartsTheExecutableAgainWithOneInstanceHoldingTheLock) {
  Launcher launcher;
  ASSERT_TRUE(launcher.started());
  const Window w = main_window(launcher);
  ASSERT_NE(w, 0u);
  const auto button = restart_button(launcher);
  ASSERT_TRUE(button) << launcher.output();
  const auto [x, y] = *button;
  const fs::path lock = sandbox.runtime_dir() / "com.kestro.launcher.lock";
  EXPECT_EQ(lock_holders(lock), std::vector<pid_t>{launcher.pid()});
  // The folders themselves are locked.
  const fs::path config_lock = sandbox.config_dir();
  const fs::path data_lock = sandbox.data_dir();
  EXPECT_EQ(lock_holders(config_lock), std::vector<pid_t>{launcher.pid()});
  EXPECT_EQ(lock_holders(data_lock), std::vector<pid_t>{launcher.pid()});

  const auto restart_asked = std::chrono::steady_clock::now();
  click(dpy.get(), w, x, y);
  EXPECT_TRUE(launcher.wait_for_text("placeholder: restarting")) << launcher.output();
  EXPECT_TRUE(launcher.wait_for(
      [](const std::string& out) {
        return out.find(kBanner) != out.rfind(kBanner) && out.find(kFirstPaint) != out.rfind(kFirstPaint);
      },
      60s))
      << "the banner and the page come again\n"
      << launcher.output();
  const auto since_restart =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restart_asked);
  EXPECT_EQ(launcher.count(kBanner), 2u);
  // The new image's time to its first paint counts from its own start, which came after the
  // restart was asked for, not from the first start of the process.
  const std::string out = launcher.output();
  const auto last_paint = out.rfind(kFirstPaint);
  ASSERT_NE(last_paint, std::string::npos) << out;
  const auto painted = test::search(out.substr(last_paint), R"(UI first paint after (\d+) ms)");
  ASSERT_TRUE(painted) << out;
  EXPECT_LE(std::stoll((*painted)[1]), since_restart.count()) << out;
  EXPECT_EQ(launcher.count("Running without the single-instance guard"), 0u) << launcher.output();
  EXPECT_EQ(launcher.count("this start was handed over"), 0u) << "the new image kept the instance\n"
                                                              << launcher.output();

  // The replaced image (same process id) holds the lock alone, and takes a second start.
  EXPECT_EQ(lock_holders(lock), std::vector<pid_t>{launcher.pid()});
  // Both folders stayed locked through the exec: kestro-invoke still may not touch them, not even
  // with a configuration folder of its own.
  EXPECT_EQ(lock_holders(config_lock), std::vector<pid_t>{launcher.pid()});
  EXPECT_EQ(lock_holders(data_lock), std::vector<pid_t>{launcher.pid()});
  const auto [invoke_status, invoke_output] = run_invoke();
  EXPECT_EQ(invoke_status, 1) << invoke_output;
  EXPECT_NE(invoke_output.find("Another Kestro Launcher process is using the configuration folder"), std::string::npos)
      << invoke_output;
  const auto [own_config_status, own_config_output] =
      run_invoke("KESTRO_LAUNCHER_CONFIG_DIR='" + (sandbox.root() / "config-of-its-own").string() + "'");
  EXPECT_EQ(own_config_status, 1) << own_config_output;
  EXPECT_EQ(own_config_output,
            "Another Kestro Launcher process is using the data folder " + sandbox.data_dir().string() + "\n");
  Launcher second;
  EXPECT_EQ(second.wait_exit(test::kProcessWait.limit), 0) << second.output();
  EXPECT_TRUE(launcher.wait_for_text("A second start was handed over")) << launcher.output();

  EXPECT_EQ(launcher.terminate(test::kProcessWait.limit), 0) << launcher.output();
  EXPECT_TRUE(lock_holders(lock).empty());
  EXPECT_TRUE(lock_holders(config_lock).empty());
  EXPECT_TRUE(lock_holders(data_lock).empty());
  EXPECT_EQ(run_invoke().first, 0);
}

// A restart runs the program anew in the same process (execve), so the web view's helpers of the
// image it replaces stay the process's children, and end once their connection to that image has
// closed. Whatever reaped them went with the old image: the new one reaps them, however many
// restarts came before.
TEST_F(DesktopInstance, NoChildOfTheLauncherIsLeftAZombieAfterRestarts) {
  Launcher launcher;
  ASSERT_TRUE(launcher.started());
  std::vector<pid_t> replaced_helpers;
  for (std::size_t restarts = 0; restarts < 2; ++restarts) {
    const Window w = main_window(launcher);
    ASSERT_NE(w, 0u);
    // The web view's web and network processes are there once its page has painted.
    std::vector<pid_t> helpers;
    EXPECT_TRUE(eventually(launcher, [&] {
      helpers.clear();
      for (const pid_t p : children_of(launcher.pid()).live) {
        if (proc_text(p, "comm").starts_with("WebKit")) helpers.push_back(p);
      }
      return helpers.size() >= 2;
    })) << "no web view processes below the launcher";
    replaced_helpers.insert(replaced_helpers.end(), helpers.begin(), helpers.end());
    const auto button = restart_button(launcher);
    ASSERT_TRUE(button) << launcher.output();
    click(dpy.get(), w, button->first, button->second);
    ASSERT_TRUE(launcher.wait_for([&](const std::string&) { return launcher.count(kBanner) == restarts + 2; },
                                  test::kWindowWait.limit))
        << launcher.output();
  }
  ASSERT_NE(main_window(launcher), 0u);

  Children children;
  const auto replaced_still_children = [&] {
    std::vector<pid_t> left;
    for (const pid_t p : replaced_helpers) {
      const auto child = [p](const std::vector<pid_t>& pids) {
        return std::find(pids.begin(), pids.end(), p) != pids.end();
      };
      if (child(children.live) || child(children.zombies)) left.push_back(p);
    }
    return left;
  };
  EXPECT_TRUE(eventually(launcher,
                         [&] {
                           children = children_of(launcher.pid());
                           return children.zombies.empty() && replaced_still_children().empty();
                         }))
      << "zombies: " << pid_list(children.zombies)
      << "; helpers of the replaced images still children: " << pid_list(replaced_still_children());
  EXPECT_EQ(launcher.terminate(test::kProcessWait.limit), 0) << launcher.output();
}

}  // namespace
}  // namespace kestro
