#include "screen_harness.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickView>
#include <QtTest/QTest>

#include "core/storage/preferences.h"

namespace velmora {

namespace {

// Scrolls the nearest page holding item so the item sits in the page's upper third.
void scrollToUpperThird(QQuickItem* item) {
  for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
    if (!p->inherits("QQuickFlickable")) continue;
    const qreal top = item->mapToItem(p, QPointF(0, 0)).y();
    const qreal y = p->property("contentY").toReal() + top - p->height() / 3;
    p->setProperty("contentY", qMax<qreal>(0, y));
    return;
  }
}

// Whether item lies within the upper two thirds of the nearest page holding it (true when no
// page holds it).
bool inUpperPart(QQuickItem* item) {
  for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
    if (!p->inherits("QQuickFlickable")) continue;
    const qreal top = item->mapToItem(p, QPointF(0, 0)).y();
    return top >= 0 && top + item->height() <= p->height() * 2 / 3;
  }
  return true;
}

}  // namespace

BuildSettings ScreenHarness::completeSettings() {
  BuildSettings s;
  s.appEnv = QStringLiteral("dev");
  s.apiDomains = QStringLiteral("https://127.0.0.1:9");
  s.appKey = QStringLiteral("harness-app-key!");
  s.apiSecret = QStringLiteral("harness-secret16");
  return s;
}

ScreenHarness::ScreenHarness(Options options) {
  StartupOptions start;
  start.arguments = options.arguments;
  start.settings = options.settings;
  start.preferences =
      options.preferences ? options.preferences : std::make_shared<MemoryPreferences>();
  start.overrides = options.overrides;
  start.locale = options.locale;
  start.desktopShell = options.desktopWindow;
  app_ = Application::start(std::move(start));
  if (!options.desktopWindow) {
    app_->window().resize(options.window);
    app_->window().show();
  }
  if (!QTest::qWaitForWindowExposed(&app_->window(), 5000)) {
    qWarning("screen harness: the window was not exposed in time");
  }
}

ScreenHarness::~ScreenHarness() = default;

Graph& ScreenHarness::graph() { return app_->graph(); }
QQuickItem* ScreenHarness::root() const { return app_->window().rootObject(); }

namespace {
bool shownItem(QQuickItem* item) {
  for (QQuickItem* i = item; i; i = i->parentItem()) {
    if (!i->isVisible() || i->opacity() <= 0.0) return false;
  }
  return item->width() > 0 && item->height() > 0;
}
}  // namespace

QQuickItem* ScreenHarness::find(const QString& name) const {
  QQuickItem* r = root();
  if (!r) return nullptr;
  if (r->objectName() == name) return r;
  // Dialogs and sheets live in the window's overlay, beside the root: search from the window's
  // content item. Several items may carry one key (a bar and a rail): prefer the one on screen.
  if (QQuickItem* content = app_->window().contentItem()) r = content;
  QList<QQuickItem*> matches = r->findChildren<QQuickItem*>(name);
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    for (auto* child : item->childItems()) {
      if (child->objectName() == name && !matches.contains(child)) matches << child;
      walk(child);
    }
  };
  walk(r);
  for (auto* item : matches) {
    if (shownItem(item)) return item;
  }
  return matches.isEmpty() ? nullptr : matches.first();
}

bool ScreenHarness::isShown(const QString& name) const {
  QQuickItem* item = find(name);
  return item && shownItem(item);
}

QString ScreenHarness::text(const QString& name) const {
  QQuickItem* item = find(name);
  return item ? item->property("text").toString() : QString();
}

QString ScreenHarness::messageKey() const {
  QQuickItem* bar = shown(QStringLiteral("orvik-message"));
  return bar ? bar->property("key").toString() : QString();
}

bool ScreenHarness::click(const QString& name) {
  QQuickItem* item = find(name);
  if (!item || !isShown(name)) return false;
  // A list still laying out moves its rows: press only once the item has stopped moving, or
  // the press lands on whatever has moved under that point.
  QPointer<QQuickItem> target(item);
  auto centre = [&] {
    return target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
  };
  const QRect window(QPoint(0, 0), app_->window().size());
  QPoint at = centre();
  for (int i = 0; i < 40; ++i) {
    // Outside the window, or pushed out again by a page still growing (a section loaded late):
    // scroll it back in.
    if (!window.contains(at)) scrollToUpperThird(target);
    QTest::qWait(25);
    if (!target) return false;
    const QPoint now = centre();
    if (now == at && window.contains(now)) break;
    at = now;
  }
  QTest::mouseClick(&app_->window(), Qt::LeftButton, Qt::NoModifier, at);
  return true;
}

bool ScreenHarness::tap(const QString& name) {
  if (!waitForShown(name)) return false;
  if (QQuickItem* item = find(name); !inUpperPart(item)) {
    scrollToUpperThird(item);
    waitFor([] { return false; }, 50);
  }
  return click(name);
}

bool ScreenHarness::type(const QString& name, const QString& text) {
  QQuickItem* item = find(name);
  if (!item || !isShown(name)) return false;
  item->forceActiveFocus();
  for (const QChar c : text) {
    QTest::sendKeyEvent(QTest::Click, &app_->window(), Qt::Key_unknown, QString(c), Qt::NoModifier);
  }
  return true;
}

bool ScreenHarness::waitFor(const std::function<bool()>& pred, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!pred()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(10);
  }
  return true;
}

QImage ScreenHarness::grab() { return app_->window().grabWindow(); }

void ScreenHarness::saveReviewShot(const QString& name) {
  const QString dir = qEnvironmentVariable("VELMORA_SHOTS_DIR");
  if (dir.isEmpty()) return;
  waitFor([] { return false; }, 300);
  QDir().mkpath(dir);
  grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

}  // namespace velmora
