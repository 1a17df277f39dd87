/*
 * Builds the application through ScreenHarness and checks what start-up puts on the root screen
 * and into its providers. Settings, preferences and arguments go into the options before the
 * harness is built, because start-up uses them. The tests then wait for a named item to appear
 * before reading texts and properties. Preferences can be shared between two harnesses, which is
 * how a restart is played through.
 */
#include <gtest/gtest.h>

#include <QtQml/QQmlComponent>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickView>

#include "core/app_providers.h"
#include "core/storage/preferences.h"
#include "i18n/locale_controller.h"
#include "screen/screen_registry.h"
#include "screen_harness.h"

using namespace velmora;

TEST(RootScreen, MissingConfigurationListsTheSettingNamesOnePerLine) {
  ScreenHarness::Options options;
  options.settings = BuildSettings{};  // nothing set
  // A profile that is set but malformed is listed just like the three settings left unset.
  options.settings.backendProfile = "Bad Profile";
  ScreenHarness h(options);
  ASSERT_TRUE(h.waitForShown("startup-configuration"));
  EXPECT_FALSE(h.isShown("startup-launch"));
  EXPECT_EQ(h.text("state-details"),
            "BACKEND_PROFILE\nLINUX_APP_KEY\nAPI_SECRET (16 UTF-8 bytes)\nAPI_DOMAINS");
}

TEST(RootScreen, CompleteConfigurationShowsTheLaunchScene) {
  ScreenHarness h;
  ASSERT_TRUE(h.waitForShown("startup-launch"));
  EXPECT_FALSE(h.isShown("startup-configuration"));
  EXPECT_EQ(h.application().window().title(), "Velmora");
  EXPECT_FALSE(h.graph().read(launchIntroCompleteProvider)) << "start-up replaces it with false";
}

// The same title item is kept through every switch, so its text has to change in place, without
// the page being built again.
TEST(RootScreen, LanguageSwitchUpdatesVisibleTextsLive) {
  ScreenHarness::Options options;
  options.settings = BuildSettings{};
  ScreenHarness h(options);
  ASSERT_TRUE(h.waitForShown("startup-configuration"));
  auto* title = h.find("state-title");
  ASSERT_NE(title, nullptr);
  const QString english = title->property("text").toString();
  EXPECT_EQ(english, "Velmora service configuration is required");
  i18n::LocaleController::instance()->setLocale(QStringLiteral("zh-TW"));
  ASSERT_TRUE(h.waitFor([&] { return title->property("text").toString() != english; }));
  const QString traditional = title->property("text").toString();
  i18n::LocaleController::instance()->setLocale(QStringLiteral("zh-CN"));
  ASSERT_TRUE(h.waitFor([&] { return title->property("text").toString() != traditional; }));
  // Differing from the Traditional text could also mean a fallback to English, which this rules
  // out.
  EXPECT_NE(title->property("text").toString(), english);
  // The controller outlives this harness, and other tests compare English texts.
  i18n::LocaleController::instance()->setLocale(QStringLiteral("en"));
}

TEST(RootScreen, StartUpKeepsDeviceIdAndArgumentsAndFollowsTheme) {
  auto prefs = std::make_shared<MemoryPreferences>();
  prefs->setString("theme", "dark");
  QString firstId;
  {
    ScreenHarness::Options options;
    options.preferences = prefs;
    options.arguments = {"--open", "velmora://x", ""};
    ScreenHarness h(options);
    // The id has to be in the preferences as soon as the harness is built, since it is read here
    // without waiting.
    firstId = *prefs->getString("installation.device");
    EXPECT_EQ(h.graph().read(deviceIdProvider), firstId);
    auto* root = h.root();
    ASSERT_NE(root, nullptr);
    QObject* state = nullptr;
    // The root may get its appState later than its construction, so the property is polled.
    ASSERT_TRUE(h.waitFor([&] {
      state = root->property("appState").value<QObject*>();
      return state != nullptr;
    }));
    EXPECT_EQ(state->property("arguments").toStringList(),
              (QStringList{"--open", "velmora://x", ""}));
    EXPECT_TRUE(state->property("dark").toBool());
    // The switch to light is expected to reach both the QML state and the stored preference at
    // once, with no wait.
    h.graph().controller(themeProvider)->set(ThemeMode::light);
    EXPECT_FALSE(state->property("dark").toBool());
    EXPECT_EQ(prefs->getString("theme"), "light");
  }
  // The first harness is gone by now; only the preferences carry over, so an id made afresh would
  // differ from firstId.
  ScreenHarness::Options again;
  again.preferences = prefs;
  ScreenHarness h(again);
  EXPECT_EQ(h.graph().read(deviceIdProvider), firstId) << "the device id survives a restart";
}

// The registry names QML types, not files: a type renamed or a module left unlinked must show up
// here rather than as a blank page.
TEST(RootScreen, EveryRoutedScreenHasALoadableType) {
  ScreenHarness h;
  ScreenRegistry* registry = ScreenRegistry::of(&h.application().engine());
  ASSERT_NE(registry, nullptr);
  // The list is kept by hand: a new screen is covered only once its name is added here.
  for (const char* screen :
       {"startup",     "welcome",    "shell",    "auth",          "connection",
        "lines",       "membership", "activity", "legal",         "agreements",
        "publicPage",  "htmlReader", "business", "campaignLayer", "securityCheck",
        "autoConnect", "account",    "settings", "privacyCenter", "versionCheck"}) {
    SCOPED_TRACE(screen);
    EXPECT_TRUE(registry->has(screen));
    QQmlComponent* component = registry->component(screen);
    // Ends the whole test on null, because the next line dereferences the component.
    ASSERT_NE(component, nullptr);
    EXPECT_TRUE(component->isReady()) << component->errorString().toStdString();
  }
  // A path that matches no route has no screen name: the not-found page. A name nobody
  // registered gives no component at all.
  EXPECT_EQ(registry->component("no-such-screen"), nullptr);
  QQmlComponent* notFound = registry->component(QString());
  ASSERT_NE(notFound, nullptr);
  // The object is created without a parent, so the test owns it and has to delete it.
  std::unique_ptr<QObject> page(notFound->create());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->objectName(), "not-found-page");
}
