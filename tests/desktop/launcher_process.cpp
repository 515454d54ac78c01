/*
 * Starts a program as a child process, gathers its output through a pipe, and finds, inspects and
 * closes X11 windows. Bytes read from the pipe go to `partial_` first and from there, by whole
 * lines, to `out_`, which the waits search. Nothing reads the pipe in the background: output moves
 * only while a wait or a pump runs. The exit status stays in `status_` once the child is reaped,
 * so later calls neither wait for nor signal a pid that is no longer the child's.
 */
#include "desktop/launcher_process.hpp"
#include "support/build_paths.hpp"
#include "support/window_cpus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace kestro::test {

using namespace std::chrono_literals;

Launcher::Launcher(const std::vector<std::string>& args, Build build) {
  spawn(build == BuiltUi ? launcher_path() : placeholder_launcher_path(), args);
}

Launcher::Launcher(const std::string& program, const std::vector<std::string>& args) { spawn(program.c_str(), args); }

void Launcher::spawn(const char* executable, const std::vector<std::string>& args) {
  int fds[2];
  // Both ends close on exec, so the child keeps only the copies made as 1 and 2. The parent closes
  // its own write end after the spawn, or a read would never meet the end of the output.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<std::string> command{executable};
  command.insert(command.end(), args.begin(), args.end());
  command = on_window_cpus(std::move(command));
  std::vector<char*> argv;
  // These pointers lead into `command`, which must stay unchanged until the spawn has returned.
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  fd_ = fds[0];
}

Launcher::~Launcher() {
  // A reaped child is left alone, as its pid may belong to another process by now. The wait after
  // the kill leaves no zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(fd_);
}

std::size_t Launcher::count(const std::string& text) const {
  std::size_t n = 0;
  // Goes on behind each match, so matches do not overlap: "aa" occurs twice in "aaaa".
  for (auto at = out_.find(text); at != std::string::npos; at = out_.find(text, at + text.size())) ++n;
  return n;
}

bool Launcher::wait_for(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The output is checked before the clock, so text that is already there is found even with a
  // timeout of zero.
  while (!done(out_)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left is worked out anew.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    // No more output can come: an unfinished last line is released too, and `done` decides at once
    // instead of waiting out the time.
    if (n <= 0) {
      take_lines(true);
      return done(out_);
    }
    partial_.append(buf, static_cast<std::size_t>(n));
    take_lines(false);
  }
  return true;
}

void Launcher::take_lines(bool all) {
  std::size_t end = partial_.size();
  if (!all) {
    const auto last = partial_.rfind('\n');
    // With "ab\ncd" read, the last newline is at 2, so "ab\n" moves on and "cd" waits for its end.
    end = last == std::string::npos ? 0 : last + 1;
  }
  out_.append(partial_, 0, end);
  partial_.erase(0, end);
}

void Launcher::read_available() {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // A hangup without data also wakes the poll, hence the look at POLLIN.
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return;
    partial_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Launcher::wait_for_text(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for([&](const std::string& out) { return out.find(text) != std::string::npos; }, timeout);
}

void Launcher::pump(std::chrono::milliseconds time) {
  wait_for([](const std::string&) { return false; }, time);
}

std::optional<int> Launcher::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A child ended by SIGTERM (15) gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // What it wrote since the last read (its last lines) is still in the pipe.
      read_available();
      take_lines(true);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    // Reading between the looks keeps a child with much to say from blocking on a full pipe, which
    // would keep it from ending.
    pump(10ms);
  }
}

std::optional<int> Launcher::terminate(std::chrono::milliseconds timeout) {
  if (!status_) ::kill(pid_, SIGTERM);
  return wait_exit(timeout);
}

namespace {

// Looks at the root's direct children and stops at the first viewable match; with none viewable,
// the last match is the answer.
std::optional<TopLevel> find_window_unguarded(Display* dpy, const std::string& title) {
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<TopLevel> found;
  // GTK also names its hidden leader window after the application: the mapped one is ours.
  for (unsigned i = 0; i < n && !(found && found->viewable); ++i) {
    char* name = nullptr;
    if (XFetchName(dpy, children[i], &name) && name) {
      if (title == name) {
        TopLevel t;
        t.id = children[i];
        XWindowAttributes attrs{};
        XGetWindowAttributes(dpy, t.id, &attrs);
        t.width = attrs.width;
        t.height = attrs.height;
        t.viewable = attrs.map_state == IsViewable;
        long supplied = 0;
        XGetWMNormalHints(dpy, t.id, &t.hints, &supplied);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom motif = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
        if (XGetWindowProperty(dpy, t.id, motif, 0, 5, False, AnyPropertyType, &type, &format, &items, &after, &data) ==
                Success &&
            data && items >= 3) {
          // Xlib hands out items of format 32 as longs, whatever the size of a long. Bit 2 of the
          // flags (v[0]) says that the decorations field (v[2]) counts: flags 2 with decorations 0
          // means undecorated, flags 0 leaves it false.
          const auto* v = reinterpret_cast<const long*>(data);
          t.undecorated = (v[0] & 2) && v[2] == 0;
        }
        if (data) XFree(data);
        found = t;
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

std::optional<TopLevel> find_window(Display* dpy, const std::string& title) {
  // A window of a launcher that is ending may vanish between the listing and the look at it:
  // such errors only mean that window is not the one.
  XSync(dpy, False);
  // The handler holds for the whole process. The sync before it leaves earlier errors to the
  // previous handler; the one after the search brings in the search's own errors while they are
  // still ignored.
  const XErrorHandler previous = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  const auto found = find_window_unguarded(dpy, title);
  XSync(dpy, False);
  XSetErrorHandler(previous);
  return found;
}

::testing::AssertionResult eventually(Launcher& launcher, const std::function<bool()>& done, const WaitLimit& limit) {
  return eventually(done, limit, [&launcher] { launcher.pump(20ms); });
}

bool viewable(Display* dpy, Window w) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable;
}

void request_close(Display* dpy, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, the event goes to the client that created the window.
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XFlush(dpy);
}

}  // namespace kestro::test
