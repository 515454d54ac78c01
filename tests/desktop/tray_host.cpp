/*
 * Plays an old-style system tray over its own X connection: the constructor claims the tray
 * selection and announces it, then a thread answers dock requests until the destructor wakes it
 * through a pipe. The connection passes to that thread and back only after the join, so two
 * threads never use it at once. Meanwhile callers read just the atomic dock count.
 */
#include "desktop/tray_host.hpp"

#include <X11/Xatom.h>
#include <poll.h>
#include <unistd.h>

namespace kestro::test {

namespace {

constexpr long kRequestDock = 0;
constexpr long kEmbeddedNotify = 0;

// An icon may go away before it is docked (the toolkit replaces its window); a real tray shrugs
// that off, while Xlib's default handler would end the test.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

LegacyTray::LegacyTray() {
  previous_handler_ = XSetErrorHandler(&ignore_x_errors);
  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) throw std::runtime_error("no display");
  if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
  const Window root = DefaultRootWindow(dpy_);
  window_ = XCreateSimpleWindow(dpy_, root, 0, 0, 64, 32, 0, 0, 0);
  const Atom selection = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_S0", False);
  XSetSelectionOwner(dpy_, selection, window_, CurrentTime);
  // Icons that started before the tray wait for this announcement.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = root;
  ev.xclient.message_type = XInternAtom(dpy_, "MANAGER", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = static_cast<long>(selection);
  ev.xclient.data.l[2] = static_cast<long>(window_);
  XSendEvent(dpy_, root, False, StructureNotifyMask, &ev);
  // Waits until the server has handled the claim and the announcement, so a client started
  // afterwards finds the tray.
  XSync(dpy_, False);
  thread_ = std::thread([this] { serve(); });
}

LegacyTray::~LegacyTray() {
  (void)::write(wake_[1], "x", 1);
  // Must come before the teardown: serve() uses the display and the pipe until it returns.
  thread_.join();
  XDestroyWindow(dpy_, window_);
  XCloseDisplay(dpy_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  // Restored last, so errors that arrive while the connection closes are still ignored.
  XSetErrorHandler(previous_handler_);
}

void LegacyTray::serve() {
  const Atom opcode = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom xembed = XInternAtom(dpy_, "_XEMBED", False);
  for (;;) {
    // Events Xlib has already queued no longer make the socket readable, so the queue is emptied
    // before poll() or a request could wait unseen.
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type != ClientMessage || e.xclient.message_type != opcode || e.xclient.data.l[1] != kRequestDock) continue;
      const auto icon = static_cast<Window>(e.xclient.data.l[2]);
      XReparentWindow(dpy_, icon, window_, 0, 0);
      XMapWindow(dpy_, icon);
      XEvent notify{};
      notify.xclient.type = ClientMessage;
      notify.xclient.window = icon;
      notify.xclient.message_type = xembed;
      notify.xclient.format = 32;
      notify.xclient.data.l[0] = CurrentTime;
      notify.xclient.data.l[1] = kEmbeddedNotify;
      notify.xclient.data.l[3] = static_cast<long>(window_);
      XSendEvent(dpy_, icon, False, NoEventMask, &notify);
      XFlush(dpy_);
      // Counted after the flush, so a count of 1 means that icon's requests were sent, not that
      // its window still exists.
      ++docked_;
    }
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
  }
}

}  // namespace kestro::test
