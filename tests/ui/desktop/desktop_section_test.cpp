// The desktop settings section on its own (the settings screen loads it by its registry name):
// the close choice and the preference, the no-tray note, the start-at-sign-in switch, and removing
// the background service with a scripted tunnel.

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/desktop_shell/desktop_shell.h"
#include "core/storage/preferences.h"
#include "core/util/async.h"
#include "core/util/graph.h"
#include "screen_harness/screen_harness.h"

namespace velmora::testing {
namespace {

// exitHelper answers what the test says, when it says so.
class ScriptedTunnel final : public DesktopTunnelControl {
 public:
  // The three ways a removal can end: the task yields true, yields false, or throws.
  enum class Answer { removed, refused, fails };
  // Nothing is scripted here: the task returned is already finished, so code awaiting it continues
  // at once.
  QCoro::Task<void> shutdown() override {
    return []() -> QCoro::Task<void> { co_return; }();
  }
  // This is not a coroutine itself, so the call is counted as soon as it is made. The returned
  // task stays pending until answer() is called, which lets a test look at the section in the
  // middle of a request.
  QCoro::Task<bool> exitHelper() override {
    ++calls;
    pending = Completer<bool>();
    return wait(pending);
  }
  // Call this only after exitHelper() has run. Each request installs a new completer, so an answer
  // given earlier would go to the one that is replaced.
  void answer(Answer a) {
    if (a == Answer::fails) {
      pending.fail(std::make_exception_ptr(std::runtime_error("helper gone")));
    } else {
      pending.complete(a == Answer::removed);
    }
  }
  int calls = 0;
  Completer<bool> pending;

 private:
  // The completer is taken by value, so the coroutine frame holds its own copy and a later request
  // that reassigns the pending member does not pull it away from a waiting task. Copies share one
  // result, which is how answer() reaches the waiter.
  static QCoro::Task<bool> wait(Completer<bool> c) { co_return co_await c.wait(); }
};

struct SectionSetup {
  bool tray = true;
  QString locale = QStringLiteral("en");
  QString theme;
  std::optional<QString> stored;  // "desktop.closeBehavior" before start
};

// Member order matters: the harness is declared after the preferences and the tunnel, so it is
// destroyed before them. The frame is a plain pointer; the root item owns the object.
struct SectionApp {
  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  std::shared_ptr<ScriptedTunnel> tunnel = std::make_shared<ScriptedTunnel>();
  std::unique_ptr<ScreenHarness> h;
  QQuickItem* frame = nullptr;

  explicit SectionApp(const SectionSetup& setup = {}) {
    // Stored values have to be written before the harness is built, because the application reads
    // them while starting.
    if (!setup.theme.isEmpty()) prefs->setString(QStringLiteral("theme"), setup.theme);
    if (setup.stored) prefs->setString(QStringLiteral("desktop.closeBehavior"), *setup.stored);
    const bool tray = setup.tray;
    ScreenHarness::Options o;
    o.preferences = prefs;
    o.locale = setup.locale;
    // A local copy lets the override capture the shared pointer itself rather than this object, so
    // the callback does not depend on the lifetime of SectionApp.
    auto scripted = tunnel;
    o.overrides = [scripted, tray](Graph& g) {
      g.overrideValue(desktopTunnelControlProvider,
                      std::shared_ptr<DesktopTunnelControl>(scripted));
      // Without a tray the provider keeps its default, and the section then shows the no-tray
      // note. With one, an inert service created with true takes its place.
      if (tray) {
        g.overrideValue(desktopTrayServiceProvider, std::shared_ptr<DesktopTrayService>(
                                                        std::make_shared<InertTrayService>(true)));
      }
    };
    h = std::make_unique<ScreenHarness>(o);
    // The section as the settings screen would load it, over the root screen.
    QQmlComponent component(&h->application().engine());
    // The section gets a margin of 16 on both sides, so a 400-wide window leaves it 368. The URL
    // names the inline source, giving it a base for resolving imports and a name in error
    // messages.
    component.setData(R"(
import QtQuick
import Velmora.Ui
import Velmora.Screen
Rectangle {
    color: OrvikTheme.background
    Loader {
        x: 16; y: 24; width: parent.width - 32
        sourceComponent: ScreenRegistry.component("desktopSettingsSection")
    }
})",
                      QUrl(QStringLiteral("qrc:/velmora-tests/SectionFrame.qml")));
    // The result is null both when creation fails and when the root object is not an item.
    frame = qobject_cast<QQuickItem*>(component.create());
    if (!frame) {
      // A constructor cannot use the ASSERT macros, which return from the function, so the failure
      // is recorded and the constructor left by hand.
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    // Two parents are needed: the QObject parent owns the frame and deletes it, while the parent
    // item on the next line puts it in the visible scene.
    frame->setParent(h->root());
    frame->setParentItem(h->root());
    // The size is copied once and not bound, so the frame does not follow a later resize of the
    // window.
    frame->setSize(h->root()->size());
    // Lifts the frame above the root screen's own content, so that the section is what is seen and
    // pressed.
    frame->setZ(100);
  }

  // An option that is not found reads as not selected, so a false result alone does not prove that
  // it is on screen. The tests wait for an option to be shown first.
  bool selected(const QString& option) {
    QQuickItem* item = h->find(option);
    return item && item->property("selected").toBool();
  }
  bool busy() { return h->find(QStringLiteral("desktopStopHelper"))->property("busy").toBool(); }
  // Presses the button and answers the confirmation.
  bool remove(bool confirm) {
    // The confirmation is pressed only if the first press worked, and the result is true only when
    // both did.
    return h->press(QStringLiteral("desktopStopHelper")) &&
           h->press(confirm ? QStringLiteral("confirm") : QStringLiteral("cancel"));
  }
  void shoot(const QString& name) { h->saveReviewShot(name); }
};

const QString kTray = QStringLiteral("desktopCloseToTray");
const QString kQuit = QStringLiteral("desktopCloseQuit");

TEST(DesktopSection, CloseChoiceShowsAndStoresTheBehaviour) {
  SectionApp app;
  ASSERT_TRUE(app.h->waitForShown(kTray));
  EXPECT_TRUE(app.selected(kTray));
  EXPECT_FALSE(app.selected(kQuit));
  EXPECT_FALSE(app.h->isShown(QStringLiteral("desktopNoTray")));

  ASSERT_TRUE(app.h->press(kQuit));
  EXPECT_TRUE(app.h->waitFor([&] { return app.selected(kQuit) && !app.selected(kTray); }));
  // The choice is checked in two places: the text in storage, which the next start reads, and the
  // provider, which the running application uses.
  EXPECT_EQ(app.prefs->getString(QStringLiteral("desktop.closeBehavior")), QString("quitApp"));
  EXPECT_EQ(app.h->graph().read(desktopCloseBehaviorProvider), DesktopCloseBehavior::quitApp);

  ASSERT_TRUE(app.h->press(kTray));
  EXPECT_TRUE(app.h->waitFor([&] { return app.selected(kTray); }));
  EXPECT_EQ(app.prefs->getString(QStringLiteral("desktop.closeBehavior")),
            QString("minimizeToTray"));
}

// Without a tray "Minimize to tray" cannot be chosen and the note says why; closing quits, so
// "Quit Velmora" is the one shown selected whatever is stored.
TEST(DesktopSection, TrayOptionFollowsWhetherTheDesktopHasATray) {
  struct Case {
    const char* name;
    bool tray;
    std::optional<QString> stored;
    bool trayChoosable;
    bool quitShown;  // "Quit Velmora" shown selected
  } cases[] = {
      {"tray, nothing stored", true, std::nullopt, true, false},
      {"tray, quit stored", true, QStringLiteral("quitApp"), true, true},
      {"no tray, nothing stored", false, std::nullopt, false, true},
      {"no tray, quit stored", false, QStringLiteral("quitApp"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SectionApp app({.tray = c.tray, .stored = c.stored});
    ASSERT_TRUE(app.h->waitForShown(kTray));
    EXPECT_EQ(app.h->find(kTray)->isEnabled(), c.trayChoosable);
    EXPECT_EQ(app.h->isShown(QStringLiteral("desktopNoTray")), !c.tray);
    EXPECT_EQ(app.selected(kQuit), c.quitShown);
    EXPECT_EQ(app.selected(kTray), !c.quitShown);

    // A click on the option picks it only where there is a tray to minimise to.
    const auto before = app.prefs->getString(QStringLiteral("desktop.closeBehavior"));
    ASSERT_TRUE(app.h->press(kTray));
    if (c.trayChoosable) {
      EXPECT_TRUE(app.h->waitFor([&] { return app.selected(kTray); }));
      // Choosing what is already selected stores nothing.
      EXPECT_EQ(app.prefs->getString(QStringLiteral("desktop.closeBehavior")),
                c.quitShown ? std::optional(QStringLiteral("minimizeToTray")) : before);
    } else {
      // The click is delivered at once and a choice is stored in its handler.
      EXPECT_FALSE(app.selected(kTray));
      EXPECT_EQ(app.prefs->getString(QStringLiteral("desktop.closeBehavior")), before);
    }
  }
}

TEST(DesktopSection, RemovingTheBackgroundServiceTellsHowItWent) {
  struct Case {
    const char* name;
    ScriptedTunnel::Answer answer;
    QString message;
  } cases[] = {
      {"removed", ScriptedTunnel::Answer::removed, QStringLiteral("desktopStopHelperDone")},
      {"refused", ScriptedTunnel::Answer::refused, QStringLiteral("desktopStopHelperFailed")},
      {"helper gone", ScriptedTunnel::Answer::fails, QStringLiteral("desktopStopHelperFailed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new application. The call count starts at zero, and the failure message of
    // one case cannot satisfy the next, which expects the same key.
    SectionApp app;
    ASSERT_TRUE(app.remove(/*confirm=*/true));
    ASSERT_TRUE(app.h->waitFor([&] { return app.tunnel->calls == 1; }));
    // The request is still unanswered here, so the busy state is certain to last until it has been
    // read.
    EXPECT_TRUE(app.busy());
    app.tunnel->answer(c.answer);
    EXPECT_TRUE(app.h->waitFor([&] { return app.h->messageKey() == c.message; }))
        << app.h->messageKey().toStdString();
    EXPECT_TRUE(app.h->waitFor([&] { return !app.busy(); }));
  }
}

TEST(DesktopSection, DeclinedOrLeftRemovalShowsNothing) {
  {
    SCOPED_TRACE("declined");
    SectionApp app;
    ASSERT_TRUE(app.remove(/*confirm=*/false));
    EXPECT_TRUE(app.h->waitFor([&] { return !app.busy(); }));
    // Declining must stop before the tunnel is reached, not merely hide the result.
    EXPECT_EQ(app.tunnel->calls, 0);
    EXPECT_EQ(app.h->messageKey(), QString());
  }
  {
    SCOPED_TRACE("section gone before the answer");
    SectionApp app;
    ASSERT_TRUE(app.remove(/*confirm=*/true));
    ASSERT_TRUE(app.h->waitFor([&] { return app.tunnel->calls == 1; }));
    // The frame is hidden, not destroyed. The button can still be found, which the busy check
    // below relies on.
    app.frame->setVisible(false);
    app.tunnel->answer(ScriptedTunnel::Answer::removed);
    // The request ends (the button is free again) without a message for a hidden section.
    EXPECT_TRUE(app.h->waitFor([&] { return !app.busy(); }));
    EXPECT_EQ(app.h->messageKey(), QString());
  }
}

// The sign-in switch writes and removes the autostart entry under XDG_CONFIG_HOME; a place it
// cannot write keeps the switch off and says so.
TEST(DesktopSection, StartAtLoginSwitchWritesTheAutostartEntry) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  // The previous value is kept for the end of the test, since the environment is shared by all
  // tests in the process.
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  const QString entry = home.path() + QStringLiteral("/autostart/velmora.desktop");
  {
    // The inner scope ends this application before the variable is pointed at another folder for
    // the second half.
    SectionApp app;
    ASSERT_TRUE(app.h->waitForShown(QStringLiteral("startAtLogin")));
    auto on = [&] {
      return app.h->find(QStringLiteral("startAtLogin"))->property("checked").toBool();
    };
    EXPECT_FALSE(on());
    ASSERT_TRUE(app.h->press(QStringLiteral("startAtLogin")));
    // The switch and the file are awaited together, because either one alone could change while
    // the other has not.
    EXPECT_TRUE(app.h->waitFor([&] { return on() && QFile::exists(entry); }));
    QFile written(entry);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(written.readAll().contains("Exec=velmora --minimized"));
    ASSERT_TRUE(app.h->press(QStringLiteral("startAtLogin")));
    EXPECT_TRUE(app.h->waitFor([&] { return !on() && !QFile::exists(entry); }));
  }
  {
    // The autostart folder's place is taken by a file.
    const QString blocked = home.path() + QStringLiteral("/blocked");
    ASSERT_TRUE(QDir().mkpath(blocked));
    qputenv("XDG_CONFIG_HOME", blocked.toUtf8());
    QFile blocker(blocked + QStringLiteral("/autostart"));
    // A directory cannot be created where a file of that name exists, whatever the user's rights.
    // Taking write permission away would not stop a test running as root.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    SectionApp app;
    ASSERT_TRUE(app.h->waitForShown(QStringLiteral("startAtLogin")));
    ASSERT_TRUE(app.h->press(QStringLiteral("startAtLogin")));
    EXPECT_TRUE(app.h->waitFor(
        [&] { return app.h->messageKey() == QStringLiteral("startAtLoginFailed"); }));
    EXPECT_FALSE(app.h->find(QStringLiteral("startAtLogin"))->property("checked").toBool());
  }
  // A null array means the variable was not set at all, which differs from being set to nothing.
  // It is removed in that case instead of being put back as an empty value.
  if (saved.isNull()) {
    qunsetenv("XDG_CONFIG_HOME");
  } else {
    qputenv("XDG_CONFIG_HOME", saved);
  }
}

// Review pictures at 400 wide: both themes, English and Simplified Chinese, with the no-tray note
// in one of them.
TEST(DesktopSection, Screenshots) {
  if (qEnvironmentVariable("VELMORA_SHOTS_DIR").isEmpty())
    GTEST_SKIP() << "VELMORA_SHOTS_DIR unset";
  for (const QString& locale : {QStringLiteral("en"), QStringLiteral("zh-CN")}) {
    for (const QString& theme : {QStringLiteral("light"), QStringLiteral("dark")}) {
      // The tray follows the theme: light pictures have one, dark pictures do not and so include
      // the note. With two locales this makes four pictures.
      SectionApp app({.tray = theme == QStringLiteral("light"), .locale = locale, .theme = theme});
      ASSERT_TRUE(app.h->waitForShown(kTray));
      // The replacement works on a copy because it changes the string in place. A name comes out
      // as desktop-section-zh_CN-dark, with the hyphen left as the separator between parts.
      app.shoot(
          QStringLiteral("desktop-section-%1-%2").arg(QString(locale).replace('-', '_'), theme));
    }
  }
}

}  // namespace
}  // namespace velmora::testing
