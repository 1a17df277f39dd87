#pragma once

#include <QtCore/QString>

namespace velmora {

enum class WindowClass { compact, medium, expanded };
// compact below 600 wide or 480 high; otherwise expanded from 1024 wide; otherwise medium.
WindowClass windowClassFor(double width, double height);
QString windowClassName(WindowClass c);

}  // namespace velmora
