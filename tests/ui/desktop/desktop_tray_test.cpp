// The real Qt tray of the running application on X11, with a StatusNotifierWatcher double on a
// private session bus: the icon registers, its exported menu holds the tray texts and follows a
// change of language, and the close button hides the window while the tray is there.
// Runs under xvfb-run and dbus-run-session (tests/ui/desktop/CMakeLists.txt).

#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusPendingCall>
#include <QtDBus/QDBusVariant>
#include <QtQuick/QQuickView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QSystemTrayIcon>
#include <cstdio>
#include <memory>

#include "core/desktop_shell/desktop_shell.h"
#include "core/storage/preferences.h"
#include "core/util/graph.h"
#include "i18n/locale_controller.h"
#include "screen_harness/screen_harness.h"
#include "startup/startup.h"
#include "sync_await.h"

using namespace velmora;
using velmora::testing::waitUntil;

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

// A connection of its own: calls go over the bus to the application's tray, whose replies need
// this thread's event loop, so every call here is asynchronous and waited for with the loop.
QDBusConnection probe() {
  return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("tray-probe"));
}

QDBusMessage call(const QString& service, const QString& path, const QString& interface,
                  const QString& method, const QVariantList& args) {
  QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
  message.setArguments(args);
  QDBusPendingCall pending = probe().asyncCall(message, 5000);
  waitUntil([&] { return pending.isFinished(); });
  return pending.reply();
}

QVariant property(const QString& service, const QString& path, const QString& interface,
                  const QString& name) {
  const QDBusMessage reply = call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                  QStringLiteral("Get"), {interface, name});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().first().value<QDBusVariant>().variant();
}

QStringList registeredItems() {
  return property(kWatcher, QStringLiteral("/StatusNotifierWatcher"), kWatcher,
                  QStringLiteral("RegisteredStatusNotifierItems"))
      .toStringList();
}

// The labels of a dbusmenu layout (id, properties, children), depth first; separators as "---".
void collectLabels(const QDBusArgument& node, QStringList& out) {
  int id = 0;
  QVariantMap props;
  node.beginStructure();
  node >> id >> props;
  if (props.value(QStringLiteral("visible"), true).toBool()) {
    if (props.value(QStringLiteral("type")).toString() == QStringLiteral("separator")) {
      out << QStringLiteral("---");
    } else if (props.contains(QStringLiteral("label"))) {
      out << props.value(QStringLiteral("label")).toString();
    }
  }
  node.beginArray();
  while (!node.atEnd()) {
    QDBusVariant child;
    node >> child;
    collectLabels(child.variant().value<QDBusArgument>(), out);
  }
  node.endArray();
  node.endStructure();
}

// The menu the tray item exports, as the desktop's tray host would read it.
QStringList menuLabels(const QString& item) {
  const int slash = item.indexOf('/');
  const QString service = slash < 0 ? item : item.left(slash);
  const QString itemPath = slash < 0 ? QStringLiteral("/StatusNotifierItem") : item.mid(slash);
  const QString menuPath = property(service, itemPath, QStringLiteral("org.kde.StatusNotifierItem"),
                                    QStringLiteral("Menu"))
                               .value<QDBusObjectPath>()
                               .path();
  if (menuPath.isEmpty()) return {};
  const QDBusMessage reply = call(service, menuPath, QStringLiteral("com.canonical.dbusmenu"),
                                  QStringLiteral("GetLayout"), {0, -1, QStringList()});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return {};
  QStringList labels;
  collectLabels(reply.arguments().at(1).value<QDBusArgument>(), labels);
  return labels;
}

}  // namespace

TEST(DesktopTray, IconRegistersWithItsMenuInTheCurrentLanguage) {
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  StartupOptions options;
  options.settings = ScreenHarness::completeSettings();
  options.preferences = std::make_shared<MemoryPreferences>();
  options.locale = QStringLiteral("en");
  options.desktopShell = true;
  auto app = Application::start(options);
  QQuickView& window = app->window();
  ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));
  EXPECT_EQ(window.minimumSize(), QSize(400, 740));
  EXPECT_EQ(window.maximumSize(), QSize(400, 740));

  ASSERT_TRUE(waitUntil([] { return !registeredItems().isEmpty(); })) << "no item registered";
  const QString item = registeredItems().first();
  const QStringList english{QStringLiteral("Show Velmora"), QStringLiteral("---"),
                            QStringLiteral("Quit")};
  EXPECT_TRUE(waitUntil([&] { return menuLabels(item) == english; }))
      << menuLabels(item).join('|').toStdString();

  i18n::LocaleController::instance()->setLocale(QStringLiteral("zh-CN"));
  const QStringList chinese{QStringLiteral("显示 Velmora"), QStringLiteral("---"),
                            QStringLiteral("退出")};
  EXPECT_TRUE(waitUntil([&] { return menuLabels(item) == chinese; }))
      << menuLabels(item).join('|').toStdString();
  i18n::LocaleController::instance()->setLocale(QStringLiteral("en"));

  // With the tray there, the close button (by default) hides the window and nothing ends.
  auto shell = app->graph().read(desktopShellProvider);
  ASSERT_TRUE(shell->trayShown());
  window.close();
  EXPECT_TRUE(waitUntil([&] { return !window.isVisible(); }));
  EXPECT_FALSE(shell->quitting());
  shell->onMenuItem(QStringLiteral("show"));
  EXPECT_TRUE(waitUntil([&] { return window.isVisible(); }));
}

int main(int argc, char** argv) {
  // The tray is an X11 desktop's: this test runs on the X server xvfb-run started.
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Velmora"));
  ::testing::InitGoogleTest(&argc, argv);

  // The watcher must be on the bus before Qt first asks whether there is a tray.
  QProcess watcher;
  watcher.setProcessChannelMode(QProcess::ForwardedChannels);
  watcher.start(qEnvironmentVariable("VELMORA_TRAY_WATCHER"), {});
  if (!watcher.waitForStarted(5000) || !waitUntil([] {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(kWatcher).value();
      })) {
    std::fprintf(stderr, "the tray watcher double did not start\n");
    return 1;
  }
  const int status = RUN_ALL_TESTS();
  watcher.kill();
  watcher.waitForFinished(5000);
  return status;
}
