// Live language switching through LocaleController, observed from QML engines.

#include "i18n/locale_controller.h"
#include "i18n/tr.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

// Switches the language through the one shared LocaleController and checks that QML bindings,
// velmora::tr and Qt's own texts follow without a reload. An engine takes part once it is
// attached, either by the test or by the I18n singleton, whose statically linked plugin is
// imported here. The controller outlives each test, so the fixture sets its language source and
// locale anew. Tests change the fixture's systemLanguages and then make the controller read the
// list again.
Q_IMPORT_QML_PLUGIN(VelmoraI18nPlugin)

namespace velmora::i18n {
namespace {

// QML errors are recorded as a test failure and give a null pointer, which read() turns into an
// empty string. The engine must outlive the object, so tests declare it first.
std::unique_ptr<QObject> load(QQmlEngine& engine, const char* qml) {
  QQmlComponent component(&engine);
  component.setData(qml, QUrl(QStringLiteral("qrc:/i18n_test/Probe.qml")));
  std::unique_ptr<QObject> object(component.create());
  EXPECT_TRUE(object) << component.errorString().toStdString();
  return object;
}

QString read(const std::unique_ptr<QObject>& object, const char* name) {
  return object ? object->property(name).toString() : QString();
}

class LiveSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    controller = LocaleController::instance();
    // The lambda captures this fixture, so each SetUp has to replace the source left by the test
    // before it.
    controller->setLanguagesSource([this] { return systemLanguages; });
    controller->setLocale(AppLocale::zhCn);
  }
  LocaleController* controller = nullptr;
  QStringList systemLanguages;
};

TEST_F(LiveSwitch, QsTrBindingsFollowTheLanguage) {
  QQmlEngine engine;
  controller->attachEngine(&engine);
  auto probe = load(engine, R"(
    import QtQuick
    QtObject {
      property string plain: qsTr("connect")
      property string dotted: qsTr("ui.retry")
      property string other: qsTr("Not a key")
    })");
  EXPECT_EQ(read(probe, "plain"), "连接");

  struct Step {
    const char* tag;
    const char* plain;
    const char* dotted;
  };
  // en-GB and zh-HK are not supported tags themselves: they resolve to en and zh-CN. The last step
  // therefore returns to the starting language, and English is reached from both Chinese ones.
  const Step steps[] = {
      {"en", "Connect", "Try again"},
      {"zh-TW", "連線", "重試"},
      {"en-GB", "Connect", "Try again"},
      {"zh-HK", "连接", "重试"},
  };
  for (const Step& step : steps) {
    controller->setLocale(QString::fromUtf8(step.tag));
    EXPECT_EQ(read(probe, "plain"), QString::fromUtf8(step.plain)) << step.tag;
    EXPECT_EQ(read(probe, "dotted"), QString::fromUtf8(step.dotted)) << step.tag;
    // A text that is no key must come back unchanged, not empty.
    EXPECT_EQ(read(probe, "other"), "Not a key") << step.tag;
    EXPECT_EQ(engine.uiLanguage(), controller->language()) << step.tag;
  }
  // The engine is local and the controller is not, so it is detached before it is destroyed.
  controller->detachEngine(&engine);
}

TEST_F(LiveSwitch, SingletonSwitchesFromQmlAndRefreshesItsEngine) {
  QQmlEngine engine;  // attached by the singleton itself
  auto probe = load(engine, R"(
    import QtQuick
    import Velmora.I18n
    QtObject {
      property string language: I18n.language
      property string label: qsTr("connect")
      property var tags: I18n.supportedLocales.map(l => l.tag)
      property var names: I18n.supportedLocales.map(l => l.name)
      function choose(tag) { I18n.setLocale(tag) }
    })");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->property("tags").toStringList(), QStringList({"zh-CN", "en", "zh-TW"}));
  EXPECT_EQ(probe->property("names").toStringList(),
            QStringList({"简体中文", "English", "繁體中文"}));

  // An untyped QML parameter is a QVariant to the meta-object system; with a QString argument the
  // method would not be found.
  QMetaObject::invokeMethod(probe.get(), "choose", Q_ARG(QVariant, QStringLiteral("zh-Hant-TW")));
  EXPECT_EQ(read(probe, "language"), "zh-TW");
  EXPECT_EQ(read(probe, "label"), "連線");
  EXPECT_EQ(velmora::tr(QStringLiteral("connect")), "連線");
  EXPECT_FALSE(controller->followingSystem());
}

TEST_F(LiveSwitch, AnnouncesEachRealChangeOnce) {
  // Created after SetUp, so the reset to zh-CN is not counted.
  QSignalSpy changes(controller, &LocaleController::localeChanged);
  controller->setLocale(QStringLiteral("en"));
  controller->setLocale(QStringLiteral("en-US"));  // resolves to the same locale
  // French is not supported, so the country decides and gives zh-TW.
  controller->setLocale(QStringLiteral("fr-TW"));
  ASSERT_EQ(changes.size(), 2);
  EXPECT_EQ(changes.at(0).at(0).toString(), "en");
  EXPECT_EQ(changes.at(1).at(0).toString(), "zh-TW");
}

TEST_F(LiveSwitch, FollowsTheSystemUntilALanguageIsChosen) {
  systemLanguages = {"en-US", "zh-CN"};
  // An empty tag means that nothing was chosen, so the first system language decides: en-US gives
  // en, and zh-CN behind it is not reached.
  controller->chooseAtStartup(QString());
  EXPECT_TRUE(controller->followingSystem());
  EXPECT_EQ(controller->currentLocale(), AppLocale::en);

  // Qt reports a changed system locale to the application object.
  systemLanguages = {"zh-TW"};
  QEvent localeChange(QEvent::LocaleChange);
  // sendEvent delivers before it returns, so the result can be checked without an event loop.
  QCoreApplication::sendEvent(QCoreApplication::instance(), &localeChange);
  EXPECT_EQ(controller->currentLocale(), AppLocale::zhTw);

  systemLanguages = {};
  controller->systemLanguagesChanged();
  // With no system language at all the controller falls back to zh-CN; it was on zh-TW before, so
  // the change is visible.
  EXPECT_EQ(controller->currentLocale(), AppLocale::zhCn);

  controller->setLocale(QStringLiteral("en"));
  EXPECT_FALSE(controller->followingSystem());
  systemLanguages = {"zh-TW"};
  controller->systemLanguagesChanged();
  EXPECT_EQ(controller->currentLocale(), AppLocale::en);
}

TEST_F(LiveSwitch, StartupPrefersTheStoredTag) {
  systemLanguages = {"en-US"};
  struct Case {
    const char* stored;
    AppLocale expected;
    bool following;
  };
  // "fr" gives zh-CN although the system prefers English: a stored tag is resolved without asking
  // the system. The cases share one controller, so the third also shows that following can start
  // again after a choice.
  const Case cases[] = {
      {"zh-TW", AppLocale::zhTw, false},
      {"fr", AppLocale::zhCn, false},  // an unsupported stored tag still counts as a choice
      {"", AppLocale::en, true},
      {"  ", AppLocale::en, true},
  };
  for (const Case& c : cases) {
    controller->chooseAtStartup(QString::fromUtf8(c.stored));
    EXPECT_EQ(controller->currentLocale(), c.expected) << "stored '" << c.stored << "'";
    EXPECT_EQ(controller->followingSystem(), c.following) << "stored '" << c.stored << "'";
  }
}

// Qt's own texts (standard buttons and dialogs) follow the language when Qt's translation files
// are installed.
TEST_F(LiveSwitch, ToolkitTextsFollowTheLanguage) {
  const QDir translations(QLibraryInfo::path(QLibraryInfo::TranslationsPath));
  if (!translations.exists(QStringLiteral("qtbase_zh_TW.qm"))) {
    GTEST_SKIP() << "Qt translation files are not installed";
  }
  controller->setLocale(QStringLiteral("zh-TW"));
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "取消");
  EXPECT_EQ(QLocale().name(), "zh_TW");
  controller->setLocale(QStringLiteral("en"));
  // Fails if the Chinese translation stays in force after the switch.
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");
  EXPECT_EQ(QLocale().language(), QLocale::English);
}

}  // namespace
}  // namespace velmora::i18n

int main(int argc, char** argv) {
  // The tests need an application object, for instance to receive the LocaleChange event, so this
  // main creates one before they run.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
