#pragma once

// What a keyboard user and a user with a small screen do: press keys on the window, see where
// the focus is and whether its ring shows, and scroll a page with the wheel until a control is
// in view.

#include <QtGui/QColor>
#include <QtGui/QWheelEvent>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickView>
#include <QtTest/QTest>
#include <cmath>

#include "screen_harness.h"

namespace velmora::testing {

inline QQuickView& windowOf(ScreenHarness& h) { return h.application().window(); }

inline void key(ScreenHarness& h, Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QTest::keyClick(&windowOf(h), k, mods);
  h.waitFor([] { return false; }, 30);
}

// The key of the focused control: the nearest objectName from the focus item up.
inline QString focusKey(ScreenHarness& h) {
  for (QQuickItem* i = windowOf(h).activeFocusItem(); i; i = i->parentItem()) {
    if (!i->objectName().isEmpty()) return i->objectName();
  }
  return {};
}

// Tabs forward until the control `name` has the focus; false after `limit` presses.
inline bool tabTo(ScreenHarness& h, const QString& name, int limit = 60) {
  for (int i = 0; i < limit; ++i) {
    if (focusKey(h) == name) return true;
    key(h, Qt::Key_Tab);
  }
  return focusKey(h) == name;
}

inline double luminance(const QColor& c) {
  auto channel = [](double v) {
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

inline double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

inline bool shownOnScreen(QQuickItem* item) {
  for (QQuickItem* i = item; i; i = i->parentItem()) {
    if (!i->isVisible() || i->opacity() <= 0.0) return false;
  }
  return item->width() > 0 && item->height() > 0;
}

// The focus ring shown for the focused control, or null.
inline QQuickItem* focusRing(ScreenHarness& h) {
  QQuickItem* focused = windowOf(h).activeFocusItem();
  if (!focused) return nullptr;
  // The ring sits in the control, or in the press area beside the control's own drawing.
  for (QQuickItem* ring : focused->findChildren<QQuickItem*>(QStringLiteral("focus-ring"))) {
    if (shownOnScreen(ring)) return ring;
  }
  return nullptr;
}

// Where the item can be seen: inside the window and inside every clipping page that holds it.
inline bool inView(ScreenHarness& h, QQuickItem* item) {
  const QRectF window(QPointF(0, 0), QSizeF(windowOf(h).size()));
  const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  if (!window.contains(rect)) return false;
  for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
    if (!p->clip()) continue;
    const QRectF viewport = p->mapRectToScene(QRectF(0, 0, p->width(), p->height()));
    if (!viewport.adjusted(-0.5, -0.5, 0.5, 0.5).contains(rect)) return false;
  }
  return true;
}

// Turns the wheel over the page that holds the item, towards it, until it is in view, as a
// user would; false when it stays out of view.
inline bool scrollIntoViewByWheel(ScreenHarness& h, QQuickItem* item) {
  for (int turn = 0; turn < 60; ++turn) {
    if (inView(h, item)) return true;
    QQuickItem* page = nullptr;
    for (QQuickItem* p = item->parentItem(); p && !page; p = p->parentItem()) {
      if (p->inherits("QQuickFlickable")) page = p;
    }
    if (!page) return false;
    const QPointF centre = page->mapToScene(QPointF(page->width() / 2, page->height() / 2));
    const qreal itemY = item->mapToItem(page, QPointF(0, item->height() / 2)).y();
    const int delta = itemY > page->height() / 2 ? -120 : 120;
    QWheelEvent wheel(centre, windowOf(h).mapToGlobal(centre.toPoint()), QPoint(), QPoint(0, delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    // Pages judge the wheel's speed by its time stamps, as with a real wheel.
    static ulong clock = 0;
    clock += 100;
    wheel.setTimestamp(clock);
    QCoreApplication::sendEvent(&windowOf(h), &wheel);
    h.waitFor([] { return false; }, 40);
  }
  return inView(h, item);
}

}  // namespace velmora::testing
