/*
 * Checks when the screens hold still: first the bare rule on plain values, then MotionState with
 * stored preferences, and last the desktop's settings over a private D-Bus daemon. There a fake
 * portal answers reads and sends change signals, and the code under test reaches it through a
 * second connection. Portal and reader share the test's thread, so an answer can arrive only while
 * a signal spy waits and the event loop turns. That is why the tests with a live bus wait for
 * readsFinished before they look at a result.
 */
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusContext>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVariant>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <memory>
#include <optional>

#include "core/storage/preferences.h"
#include "screen/motion.h"

namespace velmora {
namespace {

// Every way the three sources meet: the variable forces stillness, the user's choice comes next,
// and "system" takes the desktop's word (either desktop's setting asking for less is enough).
TEST(ReducedMotion, ResolvesTheVariableTheChoiceAndTheDesktop) {
  struct Case {
    const char* name;
    MotionPreference preference;
    // An empty optional means the desktop does not have that setting, which differs from false or
    // 0.0.
    std::optional<bool> enableAnimations;
    std::optional<double> factor;
    const char* variable;
    bool reduced;
  };
  using P = MotionPreference;
  // The row with "0" and GNOME still expects true because the desktop asks for it, not the
  // variable; its partner with off expects false, so "0" neither forces stillness nor forbids it.
  const Case cases[] = {
      {"nothing known", P::system, std::nullopt, std::nullopt, "", false},
      {"GNOME animates", P::system, true, std::nullopt, "", false},
      {"GNOME still", P::system, false, std::nullopt, "", true},
      {"KDE factor 0", P::system, std::nullopt, 0.0, "", true},
      {"KDE factor 0.5", P::system, std::nullopt, 0.5, "", false},
      {"GNOME animates, KDE still", P::system, true, 0.0, "", true},
      {"on beats an animating desktop", P::on, true, 1.0, "", true},
      {"off beats a still desktop", P::off, false, 0.0, "", false},
      {"the variable beats off", P::off, true, std::nullopt, "1", true},
      {"the variable set to 0 changes nothing", P::system, false, std::nullopt, "0", true},
      {"the variable set to 0 leaves off off", P::off, std::nullopt, std::nullopt, "0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveReducedMotion(c.preference, desktopReducesMotion(c.enableAnimations, c.factor),
                                   QString::fromLatin1(c.variable)),
              c.reduced)
        << c.name;
  }
}

// Naming a connection that was never opened gives a disconnected one, so these tests never touch
// the real session bus.
QDBusConnection noBus() { return QDBusConnection(QStringLiteral("no bus")); }

TEST(ReducedMotion, ChoiceIsKeptAndUnknownNamesFollowTheSystem) {
  auto prefs = std::make_shared<MemoryPreferences>();
  {
    // The inner scope ends this state before the key is read back, so what follows can come only
    // from the shared preferences.
    MotionState state(prefs, QString(), noBus());
    EXPECT_EQ(state.preference(), "system");
    QSignalSpy changed(&state, &MotionState::changed);
    state.setPreference("on");
    EXPECT_TRUE(state.reducedMotion());
    EXPECT_EQ(changed.count(), 1);
  }
  EXPECT_EQ(prefs->getString(QString::fromLatin1(kReduceMotionKey)), QString("on"));
  EXPECT_TRUE(MotionState(prefs, QString(), noBus()).reducedMotion())
      << "read back at the next start";
  // Written straight to the store, since this stands for a value that setPreference did not put
  // there.
  prefs->setString(QString::fromLatin1(kReduceMotionKey), "sometimes");
  EXPECT_EQ(MotionState(prefs, QString(), noBus()).preference(), "system");
}

// A settings portal of the test's own on a bus of the test's own. It answers as older portals
// do (the value inside one more variant) and says NotFound for what it does not hold.
class FakePortal : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  QHash<QString, QVariant> values;  // "group/key"

  // Stores the value before announcing it, so a Read prompted by the signal already finds the new
  // one. The signal carries the value in a single variant, while Read wraps it twice.
  void change(const QString& group, const QString& key, const QVariant& value) {
    values.insert(group + "/" + key, value);
    QDBusMessage signal = QDBusMessage::createSignal(
        "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged");
    signal << group << key << QVariant::fromValue(QDBusVariant(value));
    // Looks up the connection startPortal opened under this name; it does not open another.
    QDBusConnection(connectionName).send(signal);
  }
  QString connectionName;

 public slots:
  QDBusVariant Read(const QString& group, const QString& key) {
    const auto it = values.constFind(group + "/" + key);
    if (it == values.constEnd()) {
      // The error reply takes the place of the normal one, so the empty value returned below is
      // not sent.
      sendErrorReply("org.freedesktop.portal.Error.NotFound", "no such setting");
      return {};
    }
    // The inner variant has to go through QVariant::fromValue: handing a QDBusVariant directly to
    // the constructor would just copy it and lose the second layer.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(*it)));
  }
};

// One daemon serves the whole suite, while each test starts its own portal, or none at all.
class PortalBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new QProcess;
    // Without forking, the daemon stays the child that QProcess started, so killing it at the end
    // stops the bus. It prints its address on standard output, where it is read below.
    daemon_->start("dbus-daemon", {"--session", "--nofork", "--print-address"});
    ASSERT_TRUE(daemon_->waitForStarted());
    ASSERT_TRUE(daemon_->waitForReadyRead(5000));
    address_ = QString::fromLatin1(daemon_->readLine()).trimmed();
  }
  static void TearDownTestSuite() {
    daemon_->kill();
    daemon_->waitForFinished();
    delete daemon_;
  }

  // Starts the portal with the given settings on a connection of its own.
  void startPortal(const QHash<QString, QVariant>& values) {
    // The counter is static because connection names are global to the process: connectToBus with
    // a name in use hands back the old connection instead of opening a new one.
    const QString name = QStringLiteral("portal-%1").arg(++portals_);
    QDBusConnection bus = QDBusConnection::connectToBus(address_, name);
    ASSERT_TRUE(bus.isConnected());
    portal_ = std::make_unique<FakePortal>();
    portal_->values = values;
    portal_->connectionName = name;
    // The object goes on the bus before the service name, so whoever finds the name also finds the
    // object. Exporting the slots is enough, as change() builds its signal by hand.
    ASSERT_TRUE(bus.registerObject("/org/freedesktop/portal/desktop", portal_.get(),
                                   QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService("org.freedesktop.portal.Desktop"));
    // Set last, so TearDown acts only on a portal that came up completely.
    connection_ = name;
  }
  void TearDown() override {
    if (connection_.isEmpty()) return;
    QDBusConnection bus(connection_);
    bus.unregisterService("org.freedesktop.portal.Desktop");
    bus.unregisterObject("/org/freedesktop/portal/desktop");
    QDBusConnection::disconnectFromBus(connection_);
  }

  // A reader on a connection of its own, as the program's session bus is.
  QDBusConnection reader() {
    // A fresh number per call, so two readers in one test, as in FollowsAChangeOnTheDesktop, get
    // separate connections.
    const QString name = QStringLiteral("reader-%1").arg(++readers_);
    return QDBusConnection::connectToBus(address_, name);
  }

  static inline QProcess* daemon_ = nullptr;
  static inline QString address_;
  static inline int portals_ = 0;
  static inline int readers_ = 0;
  std::unique_ptr<FakePortal> portal_;
  // Empty while no portal has been started; TearDown then has nothing to undo.
  QString connection_;
};

TEST_F(PortalBus, ReadsGnomeAndKdeSettings) {
  struct Case {
    const char* name;
    QHash<QString, QVariant> values;
    std::optional<bool> enableAnimations;
    std::optional<double> factor;
    bool reduces;
  };
  const QString gnome = "org.gnome.desktop.interface/enable-animations";
  const QString kde = "org.kde.kdeglobals.KDE/AnimationDurationFactor";
  const Case cases[] = {
      {"GNOME animations off", {{gnome, false}}, false, std::nullopt, true},
      {"GNOME animations on", {{gnome, true}}, true, std::nullopt, false},
      {"KDE instant", {{kde, 0.0}}, std::nullopt, 0.0, true},
      {"KDE slower", {{kde, 2.0}}, std::nullopt, 2.0, false},
      {"neither setting", {}, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    startPortal(c.values);
    DesktopMotionPortal portal(reader());
    // The spy is attached after the constructor has begun reading. That loses nothing as long as
    // readsFinished comes from a later turn of the event loop, which this test relies on.
    QSignalSpy finished(&portal, &DesktopMotionPortal::readsFinished);
    EXPECT_TRUE(finished.wait(5000)) << c.name;
    // Compares optionals, so a setting the portal answered with NotFound must stay empty and not
    // turn into false.
    EXPECT_EQ(portal.enableAnimations(), c.enableAnimations) << c.name;
    EXPECT_EQ(portal.animationFactor(), c.factor) << c.name;
    EXPECT_EQ(portal.reducesMotion(), c.reduces) << c.name;
    // Takes the portal off the bus so the next row can claim the same service name. TearDown
    // leaves connection_ as it was, so it is cleared here; otherwise the fixture's own call after
    // the last row would repeat the work.
    TearDown();
    connection_.clear();
  }
}

TEST_F(PortalBus, NoPortalOrNoBusMeansFullMotion) {
  // The bus is live but nobody owns the portal's name, so the reads fail; readsFinished must still
  // come.
  MotionState state(nullptr, QString(), reader());
  QSignalSpy finished(&state.portal(), &DesktopMotionPortal::readsFinished);
  ASSERT_TRUE(finished.wait(5000));
  EXPECT_FALSE(state.reducedMotion());
  EXPECT_FALSE(MotionState(nullptr, QString(), noBus()).reducedMotion());
}

// Turning animations off on the desktop stills the screens at once, unless the user said "off".
TEST_F(PortalBus, FollowsAChangeOnTheDesktop) {
  startPortal({{"org.gnome.desktop.interface/enable-animations", true}});
  MotionState system(nullptr, QString(), reader());
  MotionState off(nullptr, QString(), reader());
  off.setPreference("off");
  QSignalSpy read(&system.portal(), &DesktopMotionPortal::readsFinished);
  // The first value has to be in before the change below, or the spy on changed could catch the
  // initial read instead.
  ASSERT_TRUE(read.wait(5000));
  EXPECT_FALSE(system.reducedMotion());
  QSignalSpy changed(&system, &MotionState::changed);
  portal_->change("org.gnome.desktop.interface", "enable-animations", false);
  ASSERT_TRUE(changed.wait(5000));
  EXPECT_TRUE(system.reducedMotion());
  QSignalSpy offChanged(&off, &MotionState::changed);
  // Each state hears the change on its own connection, in no fixed order. The second may have
  // heard it during the wait above, so its value is checked first and the wait happens only if it
  // is still missing.
  EXPECT_TRUE(off.desktopReduces() || offChanged.wait(5000));
  EXPECT_TRUE(off.desktopReduces());
  EXPECT_FALSE(off.reducedMotion());
}

}  // namespace
}  // namespace velmora

#include "motion_test.moc"
