#pragma once

// Checks of what a window shows: text cut off without the design asking for it, items that lie
// partly outside the window or under the tab bar with no scroll container to bring them into
// view, icons whose name has no drawing, and vector shapes not held in a rebuilding slot.

#include <QtCore/QRectF>
#include <QtCore/QString>
#include <vector>

class QQuickWindow;

namespace velmora::testing {

struct Finding {
  QString kind;  // "truncated", "outside", "under-tab-bar", "clipped", "unknown-icon",
                 // "bare-shape"
  QString name;  // objectName, else the text, else the QML type
  QRectF box;    // in window coordinates
  QString describe() const;
};

// Everything wrong in the window as it is drawn now. The tab bar is the item whose QML type is
// OrvikNavigationBar or OrvikNavigationRail, when one is on display.
std::vector<Finding> checkWindow(QQuickWindow& window);

}  // namespace velmora::testing
