/*
 * Adds two keyboard habits to Qt Quick windows through an event filter. After Tab or Backtab, the
 * item that received the focus is scrolled into view in the flickables around it. Return and Enter
 * on a focused button are replaced by Space, while other keys pass through untouched.
 */
#include "startup/keyboard_navigation.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtGui/QKeyEvent>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <algorithm>

namespace velmora {

namespace {

constexpr qreal kRevealMargin = 12;

// The new offset along one axis of a page that shows [start, end) of its content from `offset`
// over `view`; `origin` and `extent` bound the content.
qreal revealedOffset(qreal offset, qreal view, qreal origin, qreal extent, qreal start, qreal end) {
  // Content that fits is left where it is; this also keeps the clamp's lower bound below its upper
  // one.
  if (extent <= view) return offset;
  // With offset 0, view 400 and extent 1000, an item at 500 to 540 gives min(488, 152) = 152, so
  // its end shows with the margin. One at 500 to 1000 gives min(488, 612) = 488, so its start
  // shows.
  qreal to = offset;
  if (start - kRevealMargin < offset) {
    to = start - kRevealMargin;
  } else if (end + kRevealMargin > offset + view) {
    // Taller than the page: its start comes first.
    to = std::min(start - kRevealMargin, end + kRevealMargin - view);
  }
  // The margin must not push past the content: an item starting at 5 asks for -7 and gets 0 when
  // origin is 0.
  return std::clamp(to, origin, origin + extent - view);
}

bool isPressKey(const QKeyEvent& key) {
  // The keypad's Enter carries KeypadModifier, so that one is ignored; Ctrl+Enter and the like do
  // not count.
  return (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) &&
         (key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

}  // namespace

void KeyboardNavigation::reveal(QQuickItem* item) {
  if (!item) return;
  // Goes from the innermost page outwards, so the position mapped for an outer page already
  // includes the inner page's scrolling.
  for (QQuickItem* page = item->parentItem(); page; page = page->parentItem()) {
    // Matched by class name because the type is private to Qt Quick; derived views such as
    // ListView match as well.
    if (!page->inherits("QQuickFlickable")) continue;
    auto* content = page->property("contentItem").value<QQuickItem*>();
    if (!content) continue;
    const QRectF at = item->mapRectToItem(content, QRectF(0, 0, item->width(), item->height()));
    page->setProperty("contentY", revealedOffset(page->property("contentY").toReal(),
                                                 page->height(), page->property("originY").toReal(),
                                                 page->property("contentHeight").toReal(), at.top(),
                                                 at.bottom()));
    page->setProperty(
        "contentX", revealedOffset(page->property("contentX").toReal(), page->width(),
                                   page->property("originX").toReal(),
                                   page->property("contentWidth").toReal(), at.left(), at.right()));
  }
}

bool KeyboardNavigation::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  auto* window = qobject_cast<QQuickWindow*>(watched);
  if (!window) return false;
  auto* key = static_cast<QKeyEvent*>(event);

  if (event->type() == QEvent::KeyPress &&
      (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)) {
    // Once the focus has moved.
    QPointer<QQuickWindow> target(window);
    // Queued because the filter runs before the window handles the key, when the old item still
    // has the focus. The QPointer covers a window deleted in the meantime.
    QMetaObject::invokeMethod(
        this,
        [target] {
          if (target) reveal(target->activeFocusItem());
        },
        Qt::QueuedConnection);
    // Not consumed, or the focus would never move.
    return false;
  }

  if (!isPressKey(*key)) return false;
  QQuickItem* focused = window->activeFocusItem();
  // Elsewhere, as in a text field, Return keeps its own meaning.
  if (!focused || !focused->isEnabled() || !focused->inherits("QQuickAbstractButton")) return false;
  // The same press and release as Space: the button goes down, and clicks when let go.
  QKeyEvent space(key->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "),
                  key->isAutoRepeat());
  // Space fails isPressKey, so this event cannot be translated again if it passes through the
  // filter.
  QCoreApplication::sendEvent(window, &space);
  return true;
}

}  // namespace velmora
