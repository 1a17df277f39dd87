#include "screen_harness.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickView>
#include <QtTest/QTest>

#include "core/storage/preferences.h"

namespace velmora {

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
  app_ = Application::start(std::move(start));
  app_->window().resize(options.window);
  app_->window().show();
  QTest::qWaitForWindowExposed(&app_->window(), 5000);
}

ScreenHarness::~ScreenHarness() = default;

Graph& ScreenHarness::graph() { return app_->graph(); }
QQuickItem* ScreenHarness::root() const { return app_->window().rootObject(); }

QQuickItem* ScreenHarness::find(const QString& name) const {
  QQuickItem* r = root();
  if (!r) return nullptr;
  if (r->objectName() == name) return r;
  // Items are reachable both as QObject children and as visual children.
  if (auto* item = r->findChild<QQuickItem*>(name)) return item;
  std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
    for (auto* child : item->childItems()) {
      if (child->objectName() == name) return child;
      if (auto* found = walk(child)) return found;
    }
    return nullptr;
  };
  return walk(r);
}

bool ScreenHarness::isShown(const QString& name) const {
  QQuickItem* item = find(name);
  if (!item) return false;
  for (QQuickItem* i = item; i; i = i->parentItem()) {
    if (!i->isVisible() || i->opacity() <= 0.0) return false;
  }
  return item->width() > 0 && item->height() > 0;
}

QString ScreenHarness::text(const QString& name) const {
  QQuickItem* item = find(name);
  return item ? item->property("text").toString() : QString();
}

bool ScreenHarness::click(const QString& name) {
  QQuickItem* item = find(name);
  if (!item || !isShown(name)) return false;
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(&app_->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  return true;
}

bool ScreenHarness::type(const QString& name, const QString& text) {
  QQuickItem* item = find(name);
  if (!item || !isShown(name)) return false;
  item->forceActiveFocus();
  QTest::keyClicks(&app_->window(), text);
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

}  // namespace velmora
