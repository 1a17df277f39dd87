/*
 * Tracks whether one window is in the foreground. The visibilityChanged signal and the filtered
 * window events both lead to update(), which recomputes the state from the window instead of
 * trusting the event, and setWindow moves both hooks from the old window to the new.
 */
#include "shell/window_foreground.h"

#include <QtCore/QEvent>

namespace velmora {

bool isWindowForeground(const QWindow* window) {
  if (!window || !window->isVisible() || !window->isExposed()) return false;
  const QWindow::Visibility v = window->visibility();
  return v != QWindow::Hidden && v != QWindow::Minimized;
}

void WindowForeground::setWindow(QWindow* window) {
  if (window == window_) return;
  if (window_) {
    window_->removeEventFilter(this);
    disconnect(visibility_);
  }
  window_ = window;
  if (window_) {
    window_->installEventFilter(this);
    visibility_ = connect(window_, &QWindow::visibilityChanged, this, &WindowForeground::update);
  }
  emit windowChanged();
  // The new window may already be exposed, or be null, and then no event would follow to correct
  // the state.
  update();
}

bool WindowForeground::eventFilter(QObject* watched, QEvent* event) {
  // Exposure has no signal of its own; the window's flag is already set when its event comes.
  const QEvent::Type t = event->type();
  if (watched == window_ && (t == QEvent::Expose || t == QEvent::Show || t == QEvent::Hide)) {
    update();
  }
  return QObject::eventFilter(watched, event);
}

void WindowForeground::update() {
  const bool now = isWindowForeground(window_);
  // Several events can report one transition; QML hears of it once.
  if (now == foreground_) return;
  foreground_ = now;
  emit foregroundChanged();
}

}  // namespace velmora
