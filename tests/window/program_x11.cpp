/*
 * Lists the X server's top-level windows with each one's owning process id, title and whether it
 * is viewable, and asks a window to close as a window manager would. Each call opens its own
 * display connection, which the unique_ptr deleter closes on return. shown_windows_of filters the
 * top_windows list by pid and viewability, and request_close sends a WM_DELETE_WINDOW client
 * message.
 */
#include "program_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace vuro::test {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// An X error (a window that vanished while we looked) must not end the test binary.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

DisplayPtr open_display() {
  // XSetErrorHandler is process-wide, so setting it before each connection means X errors from any
  // display in the test binary are ignored.
  XSetErrorHandler(ignore_errors);
  return DisplayPtr(XOpenDisplay(nullptr));
}

// One property's bytes (8-bit items) or its first 32-bit item.
bool read_property(Display* d, Window w, Atom prop, Atom type, std::string* text, unsigned long* card) {
  Atom actual_type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units. A property of another type than the one asked for comes
  // back with zero items, so the call returns false.
  if (XGetWindowProperty(d, w, prop, 0, 4096, False, type, &actual_type, &format, &items, &after,
                         &data) != Success || !data) {
    return false;
  }
  bool ok = items > 0;
  if (ok && text && format == 8) text->assign(reinterpret_cast<char*>(data), items);
  // Xlib hands format-32 items back as longs, so reading an unsigned long gets the first item on
  // 64-bit builds too.
  if (ok && card && format == 32) *card = reinterpret_cast<unsigned long*>(data)[0];
  XFree(data);
  return ok;
}

}  // namespace

std::vector<TopWindow> top_windows() {
  std::vector<TopWindow> out;
  auto d = open_display();
  if (!d) return out;
  Window root = DefaultRootWindow(d.get()), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d.get(), root, &root, &parent, &children, &n)) return out;
  Atom pid_atom = XInternAtom(d.get(), "_NET_WM_PID", False);
  Atom name_atom = XInternAtom(d.get(), "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d.get(), "UTF8_STRING", False);
  for (unsigned int i = 0; i < n; ++i) {
    TopWindow w;
    w.id = children[i];
    unsigned long pid = 0;
    if (read_property(d.get(), children[i], pid_atom, XA_CARDINAL, nullptr, &pid))
      w.pid = static_cast<pid_t>(pid);
    // If _NET_WM_NAME is missing or empty, the title falls back to the older WM_NAME.
    if (!read_property(d.get(), children[i], name_atom, utf8, &w.title, nullptr)) {
      char* name = nullptr;
      if (XFetchName(d.get(), children[i], &name) && name) {
        w.title = name;
        XFree(name);
      }
    }
    XWindowAttributes attrs;
    // If the window vanished and its attributes can't be read, viewable keeps TopWindow's default.
    if (XGetWindowAttributes(d.get(), children[i], &attrs)) w.viewable = attrs.map_state == IsViewable;
    out.push_back(std::move(w));
  }
  if (children) XFree(children);
  return out;
}

std::vector<TopWindow> shown_windows_of(pid_t pid) {
  std::vector<TopWindow> out;
  for (auto& w : top_windows())
    if (w.pid == pid && w.viewable) out.push_back(w);
  return out;
}

bool request_close(unsigned long window) {
  auto d = open_display();
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // XSendEvent only queues the event, and XSync flushes it before the connection closes. The
  // result says only that the send succeeded, not that the window closed.
  bool sent = XSendEvent(d.get(), window, False, NoEventMask, &ev) != 0;
  XSync(d.get(), False);
  return sent;
}

}  // namespace vuro::test
