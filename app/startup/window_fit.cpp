#include "startup/window_fit.h"

#include <QtCore/QEvent>
#include <QtCore/QLoggingCategory>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <algorithm>

Q_LOGGING_CATEGORY(lcWindowFit, "velmora.window")

namespace velmora {

namespace {
// Qt's own upper limit of a window side.
constexpr int kNoLimit = (1 << 24) - 1;
}  // namespace

QSize fitWindowSize(QSize preferred, QSize available, QMargins frame) {
  const int width = available.width() - frame.left() - frame.right();
  const int height = available.height() - frame.top() - frame.bottom();
  // A screen that reports no area (none attached yet) leaves the preferred size alone.
  if (available.isEmpty()) return preferred;
  return {std::clamp(width, 1, preferred.width()), std::clamp(height, 1, preferred.height())};
}

QPoint placeInside(const QRect& frame, const QRect& available) {
  auto along = [](int at, int size, int start, int room) {
    if (size >= room) return start;
    return std::clamp(at, start, start + room - size);
  };
  return {along(frame.x(), frame.width(), available.x(), available.width()),
          along(frame.y(), frame.height(), available.y(), available.height())};
}

WindowFit::WindowFit(QWindow& window, QSize preferred)
    : QObject(&window), window_(&window), preferred_(preferred) {
  connect(&window, &QWindow::screenChanged, this, [this](QScreen* screen) {
    watchScreen(screen);
    refit();
  });
  watchScreen(window.screen());
  // The frame is known only once the window manager has framed the shown window.
  window.installEventFilter(this);
  refit();
}

bool WindowFit::eventFilter(QObject* watched, QEvent* event) {
  // The window manager frames the window around its first showing (or moves it into place).
  const bool placed = event->type() == QEvent::Expose || event->type() == QEvent::Move;
  if (watched == window_ && placed && window_->frameMargins() != frame_) refit();
  return QObject::eventFilter(watched, event);
}

void WindowFit::watchScreen(QScreen* screen) {
  disconnect(screenArea_);
  if (!screen) return;
  screenArea_ = connect(screen, &QScreen::availableGeometryChanged, this, [this] { refit(); });
}

void WindowFit::refit() {
  QWindow* window = window_;
  if (!window || !window->screen()) return;
  const QRect area = window->screen()->availableGeometry();
  const QMargins frame = window->frameMargins();
  frame_ = frame;
  const QSize size = fitWindowSize(preferred_, area.size(), frame);
  const bool fixed = window->minimumSize() == window->maximumSize();
  if (fixed) {
    // Widen the limits first: the new size may lie outside the old ones.
    window->setMinimumSize(QSize(0, 0));
    window->setMaximumSize(QSize(kNoLimit, kNoLimit));
  }
  if (size != window->size()) {
    qCInfo(lcWindowFit) << "window" << size << "on a screen area of" << area.size();
    window->resize(size);
  }
  if (fixed) {
    window->setMinimumSize(size);
    window->setMaximumSize(size);
  }
  // Before it is shown, the window manager places it.
  if (!window->isVisible()) return;
  const QRect frameRect(window->position() - QPoint(frame.left(), frame.top()),
                        size.grownBy(frame));
  const QPoint at = placeInside(frameRect, area);
  if (at != frameRect.topLeft()) window->setPosition(at + QPoint(frame.left(), frame.top()));
}

}  // namespace velmora
