#pragma once

// The real launcher as a child process of a desktop test (CTest runs these suites inside
// with_display.sh and dbus-run-session), and the X11 look at its top-level window.

// The wait helper (and GoogleTest) before X11, whose macros (None, Bool, Status) break them.
#include "support/wait.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestro::test {

// The launcher with its standard output and error read through one pipe; killed if still
// running when destroyed. By default the build that shows the placeholder page, whose script
// drives the shell's checks; `BuiltUi` is the launcher as shipped, with the web UI. Under the
// squeeze it runs on the CPUs of KESTRO_TEST_WINDOW_CPUS (support/window_cpus.hpp).
class Launcher {
 public:
  enum Build { PlaceholderPage, BuiltUi };

  explicit Launcher(const std::vector<std::string>& args = {}, Build build = PlaceholderPage);
  // Another program: a copy of the launcher somewhere else, or a test build of it.
  Launcher(const std::string& program, const std::vector<std::string>& args);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // What it wrote so far, in whole lines (a read of the pipe may end within a line, whose end is
  // taken with the next read): a look for a line, or for what follows a text, sees it whole.
  // Once it has ended, everything it wrote.
  const std::string& output() const { return out_; }
  // How often `text` occurs in the output so far.
  std::size_t count(const std::string& text) const;

  // Reads output until `done` holds or the time is up.
  bool wait_for(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout);
  bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout = kWindowWait.limit);
  // Reads output for a moment (while polling something else).
  void pump(std::chrono::milliseconds time = std::chrono::milliseconds(50));
  // Waits for the process to end on its own and answers its exit status (128 + signal when
  // killed); none when it is still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Asks the launcher to stop (SIGTERM) and answers its exit status.
  std::optional<int> terminate(std::chrono::milliseconds timeout);

 private:
  void spawn(const char* executable, const std::vector<std::string>& args);
  // Reads what the pipe holds now, without waiting (processes the launcher started may hold the
  // pipe open after it ended).
  void read_available();
  // Moves the lines that have ended (or, `all`, everything read) from what was read to the output.
  void take_lines(bool all);

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
  std::string partial_;
  std::optional<int> status_;
};

struct TopLevel {
  Window id = 0;
  int width = 0;
  int height = 0;
  bool viewable = false;
  XSizeHints hints{};
  bool undecorated = false;
};

// The top-level window titled `title` (the mapped one when there are several).
std::optional<TopLevel> find_window(Display* dpy, const std::string& title);

// Whether `w` is mapped and shown.
bool viewable(Display* dpy, Window w);

// What a window manager sends when the user clicks the title bar's close button.
void request_close(Display* dpy, Window w);

// Polls `done` while the launcher's output is read.
::testing::AssertionResult eventually(Launcher& launcher, const std::function<bool()>& done,
                                      const WaitLimit& limit = kWindowWait);

}  // namespace kestro::test
