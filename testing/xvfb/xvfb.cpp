/*
 * Runs a private Xvfb and asks programs on it to close their windows. Start launches the process
 * and learns the display number from the line it prints, and the destructor ends it.
 * CloseWindowsOf opens a client connection of its own for each call and picks windows by the pid
 * and the protocols they publish as properties.
 */
#include "testing/xvfb/xvfb.h"

#include <csignal>
#include <optional>
#include <thread>

#include "server/internal/base/context.h"

// Last: Xlib's macros (Status, None, Bool, ...) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace tarvio::xvfb {

using namespace std::chrono_literals;

base::Result<std::unique_ptr<Server>> Server::Start() {
  auto path = base::LookPath("Xvfb", std::nullopt);
  if (!path) return base::Fail(base::ErrorKind::kUnavailable, "Xvfb is not installed (scripts/setup installs it)");
  // -displayfd 1: Xvfb picks a free display and writes its number on stdout
  // once it accepts clients.
  auto child = base::Child::Start(
      base::Command{.argv = {*path, "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"}},
      {.pipe_stdin = false, .stderr_mode = base::StderrMode::kTail});
  if (!child) return base::Fail(child.error());
  std::unique_ptr<Server> server(new Server());
  // The server owns the child from here on, so a failing return below also ends Xvfb through the
  // destructor.
  server->child_ = std::move(*child);
  // The line comes quickly or never; a watchdog ends the read if Xvfb hangs.
  base::Signal got;
  std::thread watchdog([&] {
    auto limit = base::Context::WithTimeout(base::Context::Background(), 20s);
    if (!got.Wait(*limit)) server->child_->Kill();
  });
  auto line = server->child_->ReadLine();
  // Raised whether or not a line came; otherwise the join would last until the 20 s are over. The
  // join also has to come before got, which the thread uses, goes out of scope.
  got.Raise();
  watchdog.join();
  if (!line || !*line || (*line)->empty()) {
    return base::Fail(base::ErrorKind::kUnavailable, "Xvfb did not start: " + server->child_->StderrTail());
  }
  // A line of "99" gives ":99".
  server->display_ = ":" + **line;
  return server;
}

Server::~Server() {
  if (!child_) return;
  // SIGTERM lets Xvfb remove its lock file and socket before it exits, which a kill would not.
  child_->SignalGroup(SIGTERM);
  auto limit = base::Context::WithTimeout(base::Context::Background(), 5s);
  (void)child_->Wait(limit);
}

namespace {

std::optional<long> CardinalProperty(Display* x, Window window, Atom name) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::optional<long> value;
  // A missing property comes back with format 0 and one of another type with count 0, so both
  // leave value empty.
  if (XGetWindowProperty(x, window, name, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data && count == 1 && format == 32) {
    // Xlib returns 32-bit items as an array of long, which is 8 bytes on 64-bit Linux, so the data
    // must be read as long.
    value = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  return value;
}

bool TakesDelete(Display* x, Window window, Atom delete_window) {
  Atom* protocols = nullptr;
  int count = 0;
  bool takes = false;
  if (XGetWMProtocols(x, window, &protocols, &count)) {
    for (int i = 0; i < count; ++i) takes = takes || protocols[i] == delete_window;
    XFree(protocols);
  }
  return takes;
}

}  // namespace

base::Status Server::CloseWindowsOf(pid_t pid) const {
  Display* x = XOpenDisplay(display_.c_str());
  if (!x) return base::Fail(base::ErrorKind::kUnavailable, "cannot open display " + display_);
  Atom wm_pid = XInternAtom(x, "_NET_WM_PID", False);
  Atom protocols = XInternAtom(x, "WM_PROTOCOLS", False);
  Atom delete_window = XInternAtom(x, "WM_DELETE_WINDOW", False);
  Window root = DefaultRootWindow(x), parent;
  Window* children = nullptr;
  unsigned int count = 0;
  int asked = 0;
  // This lists only the root's direct children, which are the top-level windows as long as no
  // window manager reparents them.
  if (XQueryTree(x, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes shown;
      // GTK's hidden client-leader window carries the pid too.
      if (!XGetWindowAttributes(x, children[i], &shown) || shown.map_state != IsViewable) continue;
      // An empty optional is unequal to every pid, so windows without the property are skipped.
      if (CardinalProperty(x, children[i], wm_pid) != pid || !TakesDelete(x, children[i], delete_window)) continue;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      // With no event mask the event goes to the client that created the window, whatever events
      // it has selected.
      XSendEvent(x, children[i], False, NoEventMask, &event);
      ++asked;
    }
    if (children) XFree(children);
  }
  // The events may still sit in Xlib's buffer; this sends them and waits until the server has
  // processed them.
  XSync(x, False);
  XCloseDisplay(x);
  // asked counts requests sent, not windows closed, so after Ok a window may still be open for a
  // while. A failed XQueryTree leaves it at 0 too.
  if (asked == 0) return base::Fail(base::ErrorKind::kNotFound, "no window of process " + std::to_string(pid));
  return base::Ok();
}

}  // namespace tarvio::xvfb
