// What the benchmark does to a window from outside, as a window manager would. Kept apart:
// Xlib's macros clash with Qt's headers.
#pragma once

#include <string>

struct XConnection;
XConnection* xOpen(const std::string& display);
void xClose(XConnection* x);
void xMap(XConnection* x, unsigned long window);
void xUnmap(XConnection* x, unsigned long window);
// Gives the keyboard focus to the top-level window of that title; false when there is none.
bool xFocusWindowNamed(XConnection* x, const std::string& title);
