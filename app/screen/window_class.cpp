/*
 * Sorts a window's size into a layout class and gives each class its name.
 */
#include "screen/window_class.h"

namespace velmora {

WindowClass windowClassFor(double width, double height) {
  // Either side can force compact: 1200 by 400 is compact, 1024 by 480 is expanded.
  if (width < 600 || height < 480) return WindowClass::compact;
  if (width >= 1024) return WindowClass::expanded;
  return WindowClass::medium;
}

QString windowClassName(WindowClass c) {
  switch (c) {
    case WindowClass::compact:
      return QStringLiteral("compact");
    case WindowClass::medium:
      return QStringLiteral("medium");
    case WindowClass::expanded:
      break;
  }
  return QStringLiteral("expanded");
}

}  // namespace velmora
