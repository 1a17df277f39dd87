#include "item_checks.h"

#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <functional>

namespace velmora::testing {

namespace {

// Layouts place items on fractional pixels; half a pixel over is not a fault.
constexpr qreal kSlack = 0.5;

bool contains(const QRectF& outer, const QRectF& inner) {
  return inner.left() >= outer.left() - kSlack && inner.top() >= outer.top() - kSlack &&
         inner.right() <= outer.right() + kSlack && inner.bottom() <= outer.bottom() + kSlack;
}

bool overlaps(const QRectF& a, const QRectF& b) {
  return a.adjusted(kSlack, kSlack, -kSlack, -kSlack).intersects(b);
}

QString typeName(const QQuickItem* item) {
  QString name = QString::fromLatin1(item->metaObject()->className());
  // QML types come as "OrvikText_QMLTYPE_12" or "OrvikText_QML_3".
  const qsizetype cut = name.indexOf(QStringLiteral("_QML"));
  return cut > 0 ? name.left(cut) : name;
}

bool isText(const QQuickItem* item) { return item->inherits("QQuickText"); }
bool isTextual(const QQuickItem* item) {
  return isText(item) || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
}
bool isIcon(const QQuickItem* item) {
  return item->metaObject()->indexOfProperty("known") >= 0 &&
         item->metaObject()->indexOfProperty("paths") >= 0;
}
bool isFlickable(const QQuickItem* item) { return item->inherits("QQuickFlickable"); }
bool isTabBar(const QQuickItem* item) {
  const QString type = typeName(item);
  return type == QLatin1String("OrvikNavigationBar") ||
         type == QLatin1String("OrvikNavigationRail");
}

QString label(const QQuickItem* item) {
  if (!item->objectName().isEmpty()) return item->objectName();
  const QString text = item->property("text").toString();
  if (!text.isEmpty()) return QLatin1Char('"') + text + QLatin1Char('"');
  if (isIcon(item)) return QStringLiteral("icon \"%1\"").arg(item->property("name").toString());
  return typeName(item);
}

QRectF sceneBox(const QQuickItem* item) {
  return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

// The part of flickable's content it can scroll into view, in the flickable's content item.
QRectF scrollableArea(const QQuickItem* flickable) {
  const qreal x = flickable->property("originX").toReal();
  const qreal y = flickable->property("originY").toReal();
  const qreal w = qMax(flickable->property("contentWidth").toReal(), flickable->width());
  const qreal h = qMax(flickable->property("contentHeight").toReal(), flickable->height());
  return {x, y, w, h};
}

struct Walk {
  QRectF window;
  QQuickItem* tabBarItem = nullptr;
  QRectF tabBar;  // empty when none is on display
  std::vector<Finding> findings;

  void add(const QString& kind, const QQuickItem* item) {
    findings.push_back({kind, label(item), sceneBox(item)});
  }

  // Whether a box is worth a place check: text, icons, keyed controls and scroll containers.
  static bool placed(const QQuickItem* item) {
    return isTextual(item) || isIcon(item) || isFlickable(item) || !item->objectName().isEmpty();
  }

  // flickable: the nearest scroll container above, or null. clipper: the nearest item above
  // that clips and is no scroll container, or null. overTabBar: drawn above the tab bar
  // (popups, the bar itself).
  void visit(QQuickItem* item, QQuickItem* flickable, QQuickItem* clipper, bool overTabBar) {
    if (!item->isVisible() || item->opacity() <= 0.0) return;
    if (item->inherits("QQuickOverlay") || isTabBar(item)) overTabBar = true;
    const bool sized = item->width() > 0 && item->height() > 0;
    const QRectF box = sceneBox(item);
    // Wholly cut away by a clipping parent (a collapsed section): not on display.
    if (clipper && sized && !overlaps(sceneBox(clipper), box)) return;

    if (sized && placed(item)) {
      if (flickable) {
        const QRectF inContent =
            item->mapRectToItem(flickable->property("contentItem").value<QQuickItem*>(),
                                QRectF(0, 0, item->width(), item->height()));
        if (!contains(scrollableArea(flickable), inContent)) add(QStringLiteral("outside"), item);
      } else if (clipper && !contains(sceneBox(clipper), box)) {
        add(QStringLiteral("clipped"), item);
      } else if (!contains(window, box)) {
        add(QStringLiteral("outside"), item);
      } else if (!overTabBar && tabBarItem && overlaps(box, tabBar) &&
                 !item->isAncestorOf(tabBarItem)) {
        add(QStringLiteral("under-tab-bar"), item);
      }
    }
    // An empty text shows nothing to cut off (a field's placeholder keeps a stale flag after its
    // text is taken away).
    if (sized && isText(item) && item->property("truncated").toBool() &&
        !item->property("text").toString().isEmpty() &&
        !item->property("elidesOnPurpose").toBool()) {
      add(QStringLiteral("truncated"), item);
    }
    if (isIcon(item) && !item->property("known").toBool())
      add(QStringLiteral("unknown-icon"), item);
    // A Shape outside a slot that rebuilds it per window visit can crash the software renderer
    // when its popup reopens.
    if (item->inherits("QQuickShape") &&
        !(item->parentItem() && item->parentItem()->inherits("QQuickLoader")))
      add(QStringLiteral("bare-shape"), item);

    QQuickItem* childFlickable = flickable;
    QQuickItem* childClipper = clipper;
    if (isFlickable(item)) {
      childFlickable = item;
      childClipper = nullptr;
    } else if (item->clip()) {
      childClipper = item;
    }
    for (QQuickItem* child : item->childItems()) {
      visit(child, childFlickable, childClipper, overTabBar);
    }
  }
};

QQuickItem* shownTabBar(QQuickItem* item) {
  if (!item->isVisible() || item->opacity() <= 0.0) return nullptr;
  if (isTabBar(item)) return item->width() > 0 && item->height() > 0 ? item : nullptr;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* bar = shownTabBar(child)) return bar;
  }
  return nullptr;
}

}  // namespace

QString Finding::describe() const {
  return QStringLiteral("%1 %2 at (%3,%4 %5x%6)")
      .arg(kind, name)
      .arg(box.x(), 0, 'f', 1)
      .arg(box.y(), 0, 'f', 1)
      .arg(box.width(), 0, 'f', 1)
      .arg(box.height(), 0, 'f', 1);
}

std::vector<Finding> checkWindow(QQuickWindow& window) {
  Walk walk;
  walk.window = QRectF(0, 0, window.width(), window.height());
  QQuickItem* content = window.contentItem();
  if (QQuickItem* bar = shownTabBar(content)) {
    walk.tabBarItem = bar;
    walk.tabBar = sceneBox(bar);
  }
  // The content item and the root fill the window; start below them.
  for (QQuickItem* child : content->childItems()) walk.visit(child, nullptr, nullptr, false);
  return walk.findings;
}

}  // namespace velmora::testing
