#pragma once

// The program's window on small screens: it keeps its preferred size where the screen's
// available area holds it, and shrinks to that area (its frame included) where it does not; the
// pages scroll what no longer fits. Sizes are logical pixels, so a scale factor of 2 halves the
// area.

#include <QtCore/QMargins>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QRect>
#include <QtCore/QSize>

class QScreen;
class QWindow;

namespace velmora {

// The content size: preferred, each side cut to what the available area leaves beside the frame.
QSize fitWindowSize(QSize preferred, QSize available, QMargins frame);

// Where a window whose frame is `frame` goes so that it lies inside `available`: unmoved when it
// already does, else shifted in (to the area's top left when it is larger).
QPoint placeInside(const QRect& frame, const QRect& available);

// Keeps one window fitted: at once, when it moves to another screen, and when that screen's
// available area changes. A fixed-size window (minimum == maximum) stays fixed at the new size.
class WindowFit final : public QObject {
  Q_OBJECT

 public:
  WindowFit(QWindow& window, QSize preferred);
  void refit();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watchScreen(QScreen* screen);

  QPointer<QWindow> window_;
  QSize preferred_;
  QMargins frame_;
  QMetaObject::Connection screenArea_;
};

}  // namespace velmora
