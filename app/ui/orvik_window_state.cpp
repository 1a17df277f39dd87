/*
 * Tracks whether an item's window is in the foreground and active, and emits one signal when
 * either changes. Focus, visibility, activation and expose notifications all end in refresh(),
 * which reads both flags from the window itself, so their order does not matter. follow() moves
 * the subscriptions when the item changes window.
 */
#include "orvik_window_state.h"

#include <QEvent>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

bool isWindowForeground(const QWindow* window) {
  if (!window || !window->isVisible() || !window->isExposed()) return false;
  const QWindow::Visibility visibility = window->visibility();
  // A minimized window can still count as visible to Qt, hence the separate check.
  return visibility != QWindow::Minimized && visibility != QWindow::Hidden;
}

OrvikWindowStateAttached::OrvikWindowStateAttached(QObject* owner) : QObject(owner) {
  auto* item = qobject_cast<QQuickItem*>(owner);
  if (!item) return;
  connect(item, &QQuickItem::windowChanged, this, &OrvikWindowStateAttached::follow);
  // A window stops being the active one when another gets the focus.
  connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &OrvikWindowStateAttached::refresh);
  follow(item->window());
}

void OrvikWindowStateAttached::follow(QWindow* window) {
  // The old window is let go first, so its later events no longer reach this object. A null new
  // window makes refresh() clear both flags.
  if (window_) {
    window_->removeEventFilter(this);
    disconnect(window_, nullptr, this, nullptr);
  }
  window_ = window;
  if (window_) {
    window_->installEventFilter(this);
    connect(window_, &QWindow::visibilityChanged, this, &OrvikWindowStateAttached::refresh);
    connect(window_, &QWindow::activeChanged, this, &OrvikWindowStateAttached::refresh);
  }
  refresh();
}

// Exposure has no signal of its own: its event is seen here, and read again once handled.
bool OrvikWindowStateAttached::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Expose) {
    refresh();
    QTimer::singleShot(0, this, &OrvikWindowStateAttached::refresh);
  }
  return QObject::eventFilter(watched, event);
}

void OrvikWindowStateAttached::refresh() {
  const bool foreground = isWindowForeground(window_);
  // A null window_ is never foreground, so isActive() is not reached.
  const bool active = foreground && window_->isActive();
  if (foreground == foreground_ && active == active_) return;
  foreground_ = foreground;
  active_ = active;
  emit changed();
}
