/*
 * Maps, unmaps and focuses windows over an X connection of its own, flushing after each request
 * because Xlib would otherwise hold it in its buffer.
 */
#include "x_window.h"

#include <X11/Xlib.h>

struct XConnection {
  Display* display;
};

XConnection* xOpen(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  return display ? new XConnection{display} : nullptr;
}

void xClose(XConnection* x) {
  if (!x) return;
  XCloseDisplay(x->display);
  delete x;
}

void xMap(XConnection* x, unsigned long window) {
  XMapWindow(x->display, window);
  XFlush(x->display);
}

void xUnmap(XConnection* x, unsigned long window) {
  XUnmapWindow(x->display, window);
  XFlush(x->display);
}

bool xFocusWindowNamed(XConnection* x, const std::string& title) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // Lists only the root's direct children, so a window reparented into a window manager's frame
  // would not be found by its title.
  if (!XQueryTree(x->display, DefaultRootWindow(x->display), &root, &parent, &children, &count))
    return false;
  bool found = false;
  // Children come bottom-most first: of two windows with the same title, the lower gets the focus.
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(x->display, children[i], &name) && name) {
      if (title == name) {
        XSetInputFocus(x->display, children[i], RevertToParent, CurrentTime);
        XFlush(x->display);
        found = true;
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}
