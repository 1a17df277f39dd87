// The account tab, the settings screen, the privacy center and the update dialog with a
// scripted service.
#include <gtest/gtest.h>

#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickView>
#include <QtTest/QTest>

#include "account_fixture.h"
#include "core/vpn/desktop/desktop_preferences.h"
#include "i18n/locale_controller.h"

namespace velmora::testing {
namespace {

const QString kAccount = QStringLiteral("/account");
const QString kSettings = QStringLiteral("/settings");
const QString kPrivacy = QStringLiteral("/settings/privacy-center");

// Builds an answer that offers version 2.0.0, above the 1.0.0 the app sends. With `html` left
// empty the dialog is expected to show no notes.
Json updateAnswer(bool forced, const char* title, const char* url, const char* html = "") {
  return Json{{"has_update", true},
              {"force_update", forced},
              {"latest_version", "2.0.0"},
              {"update_info", {{"title", title}, {"content_html", html}}},
              {"download_url", url}};
}

TEST(AccountTab, TheCardFitsTheAccount) {
  struct Case {
    const char* name;
    std::optional<Account> account;
    QString shownName;
    QString id;
    bool guest;
  };
  const Case cases[] = {
      {"guest", std::nullopt, "Guest", "ID u-1", true},
      {"member", AccountApp::member(), "pal@velmora.test", "ID u-77", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The braces fill AccountApp::Setup by position: account, autoConnectSupported, window, then
    // `before`, which stays empty here. A field inserted in Setup would shift the values in this
    // file's tests.
    AccountApp app({c.account, false, {420, 1200}});
    ASSERT_TRUE(app.open(kAccount));
    ASSERT_TRUE(app.h->waitForShown("account-name"));
    EXPECT_EQ(app.text("account-name"), c.shownName);
    EXPECT_EQ(app.text("account-id"), c.id);
    // The service said nothing of a membership: the plain summary.
    EXPECT_EQ(app.text("account-membership-text"), "Membership");
    EXPECT_EQ(app.h->isShown("login"), c.guest);
    EXPECT_EQ(app.h->isShown("bindAccount"), c.guest);
    // Compares existence rather than visibility: for a guest no such row may be found at all, for
    // a member it must be there.
    EXPECT_EQ(app.h->find("account-row-changePassword") != nullptr, !c.guest);
    EXPECT_TRUE(app.h->find("account-row-securityCheck"));
    EXPECT_EQ(app.text("app-version"), "Velmora  1.0.0");
    app.shoot(QStringLiteral("account-") + c.name);
    // The tap leaves the account tab, so it has to come after the checks of the card. A guest is
    // led to /auth/bind and a member to /auth/change.
    if (c.guest) {
      ASSERT_TRUE(app.h->tap("bindAccount"));
      EXPECT_TRUE(app.waitForLocation("/auth/bind"));
    } else {
      ASSERT_TRUE(app.h->tap("account-row-changePassword"));
      EXPECT_TRUE(app.waitForLocation("/auth/change"));
    }
  }
}

TEST(AccountTab, TheAnnouncementsBadgeShowsOnlyAKnownUnreadCount) {
  AccountApp app({std::nullopt, false, {400, 740}, [](AccountApp& a) {
                    // `before` runs after the fixture has scripted an unread count of 0 but before
                    // the app starts, so the first request already meets this failure.
                    a.service->fail("/api/bulletin_unread_count", -1, "networkUnavailable");
                  }});
  ASSERT_TRUE(app.open(kAccount));
  ASSERT_TRUE(app.h->waitForShown("account-row-notices"));
  // A missing badge proves nothing while the request is still under way, so the test waits for the
  // provider's error before it looks.
  ASSERT_TRUE(app.h->waitFor([&] { return app.graph().read(unreadProvider).hasError(); }));
  EXPECT_FALSE(app.h->isShown("notices-badge")) << "count unknown";

  // This success carries no count, and the provider is expected to read that as 0. The script must
  // change before the refresh, which sends the new request.
  app.service->succeed("/api/bulletin_unread_count");
  app.graph().refresh(unreadProvider);
  // The badge was already hidden by the error, so only the provider's value shows that the second
  // answer has arrived.
  ASSERT_TRUE(app.h->waitFor([&] { return app.graph().read(unreadProvider).data == 0; }));
  EXPECT_FALSE(app.h->isShown("notices-badge")) << "nothing unread";

  app.service->reply("/api/bulletin_unread_count", Json{{"unread_count", 3}});
  app.graph().refresh(unreadProvider);
  ASSERT_TRUE(app.h->waitForShown("notices-badge"));
  EXPECT_EQ(app.text("notices-badge-count"), "3");
  // The count of 3 belongs to the announcements alone and must not light the badge of the orders.
  EXPECT_FALSE(app.h->isShown("orders-badge"));
}

TEST(UpdateDialog, AForcedUpdateCannotBeDismissedAndRefusesAPlainHttpLink) {
  AccountApp app({std::nullopt, false, {400, 740}, [](AccountApp& a) {
                    a.service->reply("/api/update_version",
                                     updateAnswer(true, " ", "http://example.test/velmora"));
                  }});
  // The shell's own silent check finds it.
  ASSERT_TRUE(app.h->waitForShown("update-title", 15000));
  // The silent check sends the installed version and nothing else; an added field would break this
  // comparison.
  EXPECT_EQ(app.service->last("/api/update_version")->body, (Json{{"version", "1.0.0"}}));
  // The scripted title is a single space. It counts as blank, so the dialog shows its own wording
  // instead.
  EXPECT_EQ(app.text("update-title"), "Update available");
  EXPECT_EQ(app.text("update-version"), "2.0.0");
  EXPECT_FALSE(app.h->isShown("update-cancel"));
  EXPECT_FALSE(app.h->isShown("update-notes"));

  // Neither Escape nor a press outside closes it, and the page below stays.
  QQuickView& window = app.h->application().window();
  const QString before = app.location();
  QTest::keyClick(&window, Qt::Key_Escape);
  QTest::keyClick(&window, Qt::Key_Back);
  QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  // The condition never holds, so this simply lets the event loop run for 300 ms. A dialog that
  // closed with a delay would be gone by the checks below.
  app.h->waitFor([] { return false; }, 300);
  EXPECT_TRUE(app.h->isShown("update-title"));
  EXPECT_EQ(app.location(), before);

  ASSERT_TRUE(app.h->click("update"));
  ASSERT_TRUE(app.h->waitForShown("update-link-error"));
  EXPECT_EQ(app.text("update-link-error"), "This link is not configured");
  // The fixture's opener records a URL before it answers, so an empty list shows that the http
  // link was refused before the browser was asked.
  EXPECT_TRUE(app.opened.empty());
  EXPECT_TRUE(app.h->isShown("update-title"));
  app.shoot("update-forced");
}

TEST(UpdateDialog, AnOptionalUpdateShowsItsNotesAndOpensAnHttpsLink) {
  AccountApp app({std::nullopt, false, {400, 740}, [](AccountApp& a) {
                    a.service->reply(
                        "/api/update_version",
                        updateAnswer(false, "<b>Velmora</b> 2.0", "https://example.test/velmora",
                                     "<p>Faster lines.</p><p>Fewer drops.</p>"));
                  }});
  ASSERT_TRUE(app.h->waitForShown("update-title", 15000));
  // The scripted title is "<b>Velmora</b> 2.0": the tags are dropped and their text is kept, so
  // the service can't style the title.
  EXPECT_EQ(app.text("update-title"), "Velmora 2.0");
  EXPECT_TRUE(app.h->waitForShown("update-notes"));
  ASSERT_TRUE(app.h->waitForShown("reader-paragraph"));
  app.shoot("update-optional");

  ASSERT_TRUE(app.h->click("update"));
  ASSERT_TRUE(app.h->waitFor([&] { return app.opened.size() == 1; }));
  EXPECT_EQ(app.opened.front(), QUrl("https://example.test/velmora"));
  EXPECT_TRUE(app.h->isShown("update-title")) << "the dialog stays open";

  // The opener reads this flag when it is called, so the same link now reaches the browser and is
  // turned down. That gives another error text than a link refused beforehand.
  app.browserOpens = false;
  ASSERT_TRUE(app.h->click("update"));
  ASSERT_TRUE(
      app.h->waitFor([&] { return app.text("update-link-error") == "Couldn't open this link"; }));

  // Only the update that isn't forced offers this button, and after a failed link it must still
  // close the dialog.
  ASSERT_TRUE(app.h->click("update-cancel"));
  EXPECT_TRUE(app.h->waitFor([&] { return !app.h->isShown("update-title"); }));
}

TEST(UpdateDialog, AManualCheckWithoutAnUpdateSaysSo) {
  struct Case {
    const char* name;
    Json answer;
  };
  // The second answer wraps an object with has_update true in an array. The update inside must not
  // be picked up: an answer that isn't an object counts as no update.
  const Case cases[] = {{"no update", Json{{"has_update", false}}},
                        {"not an object", Json::array({Json{{"has_update", true}}})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountApp app({std::nullopt, false, {400, 740}, [&](AccountApp& a) {
                      // Scripted before the start, so the shell's silent check gets this answer
                      // too and no dialog covers the settings when the row is tapped.
                      a.service->reply("/api/update_version", c.answer);
                    }});
    ASSERT_TRUE(app.open(kSettings));
    ASSERT_TRUE(app.h->tap("checkUpdate"));
    // Compares the message's key rather than its text, so the wording can change without touching
    // this test.
    ASSERT_TRUE(app.h->waitFor([&] { return app.h->messageKey() == "upToDate"; }));
    EXPECT_FALSE(app.h->isShown("update-title"));
  }
}

TEST(UpdateDialog, AManualCheckShowsTheServicesFailure) {
  AccountApp app({std::nullopt, false, {400, 740}, [](AccountApp& a) {
                    a.service->fail("/api/update_version", -1, "networkUnavailable");
                  }});
  ASSERT_TRUE(app.open(kSettings));
  EXPECT_TRUE(app.h->messageKey().isEmpty()) << "the silent check says nothing";
  ASSERT_TRUE(app.h->tap("checkUpdate"));
  EXPECT_TRUE(app.h->waitFor([&] { return app.h->messageKey() == "networkUnavailable"; }));
}

TEST(UpdateDialog, AnAnswerFromBeforeASessionChangeShowsNothing) {
  AccountApp app;
  ASSERT_TRUE(app.open(kSettings));
  // Lets the shell's silent check go out first, so that the update scripted below is meant for the
  // manual check.
  ASSERT_TRUE(app.h->waitFor([&] { return app.service->count("/api/update_version") == 1; }));
  // The session changes while the manual check's request is on its way.
  app.service->reply("/api/update_version",
                     updateAnswer(true, "Velmora 2.0", "https://example.test/velmora"));
  // WatchedService calls this hook before it hands the request to the script, so the epoch moves
  // from n to n + 1 after the check has begun and before its answer exists. The path test keeps
  // other requests from moving it.
  app.service->onRequest = [&](const QString& path) {
    if (path == "/api/update_version") {
      app.graph().set(sessionEpochProvider, app.graph().read(sessionEpochProvider) + 1);
    }
  };
  QQuickItem* row = app.h->find("checkUpdate");
  ASSERT_TRUE(app.h->tap("checkUpdate"));
  ASSERT_TRUE(app.h->waitFor([&] { return app.service->count("/api/update_version") >= 2; }));
  // The row comes back once the check has ended.
  ASSERT_TRUE(app.h->waitFor([&] { return row->isEnabled(); }));
  // The answer was a forced update with an https link, which would open the dialog in an unchanged
  // session. No dialog and no message means it was dropped quietly.
  EXPECT_FALSE(app.h->isShown("update-title"));
  EXPECT_TRUE(app.h->messageKey().isEmpty());
}

TEST(SettingsScreen, ALanguageChipSwitchesAtOnceAndIsStored) {
  AccountApp app;
  ASSERT_TRUE(app.open(kSettings));
  ASSERT_TRUE(app.h->waitForShown("language-en"));
  EXPECT_TRUE(app.h->find("language-en")->property("selected").toBool());
  // Kept to compare with after the switch back, which must restore this very title.
  const QString english = app.text("title-bar-title");
  EXPECT_EQ(english, "Settings");

  ASSERT_TRUE(app.h->tap("language-zh-TW"));
  EXPECT_TRUE(app.h->waitFor([&] { return app.text("title-bar-title") == "設定"; }))
      << app.text("title-bar-title").toStdString();
  // The stored value is the language tag itself, the same one that ends the chip's name.
  EXPECT_EQ(app.prefs->getString("locale"), "zh-TW");
  EXPECT_TRUE(app.h->find("language-zh-TW")->property("selected").toBool());
  EXPECT_FALSE(app.h->find("language-en")->property("selected").toBool());

  // Besides testing the way back, this leaves the application in English, which the texts expected
  // by other tests rely on.
  ASSERT_TRUE(app.h->tap("language-en"));
  EXPECT_TRUE(app.h->waitFor([&] { return app.text("title-bar-title") == english; }));
  EXPECT_EQ(app.prefs->getString("locale"), "en");
}

// "Reduce motion": in the three languages, applied to every screen at once, and kept.
TEST(SettingsScreen, ReduceMotionAppliesAtOnceInEveryLanguage) {
  // The variable forces stillness; this test needs the choice to decide.
  const QByteArray forced = qgetenv("VELMORA_REDUCED_MOTION");
  // Removed before the app is built. The inner block destroys the app before the value is put
  // back, so the app doesn't see the variable return.
  qunsetenv("VELMORA_REDUCED_MOTION");
  {
    AccountApp app;
    ASSERT_TRUE(app.open(kSettings));
    ASSERT_TRUE(app.h->waitForShown("motion-system"));
    QQmlEngine* engine = qmlEngine(app.h->root());
    ASSERT_NE(engine, nullptr);
    // What every screen reads.
    QQmlComponent probe(engine);
    // The probe is created in the app's own engine, so it reads the same OrvikTheme as the
    // screens. Its property is a binding and follows later changes without being created again.
    probe.setData(
        "import QtQml\nimport Velmora.Ui\n"
        "QtObject { property bool reducedMotion: OrvikTheme.reducedMotion }",
        QUrl());
    // Declared after the app and the component, so it is destroyed before them, while the engine
    // it lives in still exists.
    std::unique_ptr<QObject> theme(probe.create());
    ASSERT_NE(theme, nullptr) << probe.errorString().toStdString();
    auto reduced = [&] { return theme->property("reducedMotion").toBool(); };
    auto selected = [&](const char* choice) {
      return app.h->find(QStringLiteral("motion-") + choice)->property("selected").toBool();
    };
    EXPECT_TRUE(selected("system"));
    EXPECT_FALSE(reduced()) << "no portal here: the desktop does not ask for less motion";

    struct Step {
      const char* choice;
      bool reduced;
    };
    // The start is "system" with motion not reduced, so "on" comes first to make a visible change:
    // false, true, false, true. The last step leaves "on" chosen, which the language loop below
    // checks after each switch.
    for (const Step& step : {Step{"on", true}, Step{"off", false}, Step{"on", true}}) {
      ASSERT_TRUE(app.h->tap(QStringLiteral("motion-") + step.choice));
      EXPECT_TRUE(app.h->waitFor([&] { return reduced() == step.reduced; })) << step.choice;
      EXPECT_TRUE(selected(step.choice));
      // The choice is stored as its word, not as a bool, since "system" is a third value beside
      // "on" and "off".
      EXPECT_EQ(app.prefs->getString("motion.reduce"), QString(step.choice));
    }

    struct Language {
      const char* tag;
      const char* on;
      const char* hintStart;
    };
    // English comes last, so the application is left in the language it started with. Only the
    // beginning of each hint is compared, which leaves the rest of the sentence free to change.
    for (const Language& language :
         {Language{"zh-CN", "开启", "让熊猫形象"}, Language{"zh-TW", "開啟", "讓熊貓形象"},
          Language{"en", "On", "Keeps the mascot"}}) {
      ASSERT_TRUE(app.h->tap(QStringLiteral("language-") + language.tag));
      // The hint serves as the sign that the new language has arrived; the label of the "on"
      // choice is read only after it.
      EXPECT_TRUE(app.h->waitFor([&] {
        return app.text("motion-hint").startsWith(QString::fromUtf8(language.hintStart));
      })) << language.tag
          << ": " << app.text("motion-hint").toStdString();
      EXPECT_EQ(app.text("motion-on"), QString::fromUtf8(language.on)) << language.tag;
      EXPECT_TRUE(selected("on")) << language.tag;
    }
  }
  qputenv("VELMORA_REDUCED_MOTION", forced);
}

TEST(SettingsScreen, AppearanceFollowsTheThemeController) {
  AccountApp app({std::nullopt, false, {400, 740}, [](AccountApp& a) {
                    // No choice on the screen carries this name. An unknown stored value must fall
                    // back to the system theme instead of leaving nothing checked.
                    a.prefs->setString("theme", "night");
                  }});
  ASSERT_TRUE(app.open(kSettings));
  ASSERT_TRUE(app.h->waitForShown("theme-system-check"));
  EXPECT_FALSE(app.h->isShown("theme-dark-check"));

  ASSERT_TRUE(app.h->tap("theme-dark"));
  ASSERT_TRUE(app.h->waitForShown("theme-dark-check"));
  EXPECT_FALSE(app.h->isShown("theme-system-check"));
  // The provider and the stored preference are checked apart: the first drives the running app,
  // the second the next start.
  EXPECT_EQ(app.graph().read(themeProvider), ThemeMode::dark);
  EXPECT_EQ(app.prefs->getString("theme"), "dark");
}

TEST(SettingsScreen, TheKillSwitchWritesTheKeyTheEngineReads) {
  AccountApp app;
  ASSERT_TRUE(app.open(kSettings));
  ASSERT_TRUE(app.h->waitForShown("killSwitch"));
  EXPECT_TRUE(app.h->find("killSwitch")->property("checked").toBool()) << "on by default";

  ASSERT_TRUE(app.h->tap("killSwitch"));
  // Nothing is stored until the first change, so the wait is for the key to appear with whatever
  // value. Its absence is what made the switch start as on.
  ASSERT_TRUE(
      app.h->waitFor([&] { return app.prefs->getBool(desktop::kKillSwitchKey).has_value(); }));
  // Read through the function in core/vpn/desktop rather than by the key, so the screen and that
  // reader must agree on both key and meaning.
  EXPECT_FALSE(desktop::readKillSwitch(*app.prefs));
  EXPECT_FALSE(app.h->find("killSwitch")->property("checked").toBool());

  // The whole row toggles, not just the switch in it, and one tap must change the value once.
  ASSERT_TRUE(app.h->tap("killSwitch-row"));
  ASSERT_TRUE(app.h->waitFor([&] { return desktop::readKillSwitch(*app.prefs); }));
  EXPECT_TRUE(app.h->find("killSwitch")->property("checked").toBool());
}

// The switch shows the choice at once, goes to the helper's firewall, and goes back (with a
// message, and the stored choice with it) when the tunnel that stands did not take it.
TEST(SettingsScreen, LocalNetworkAccessIsStoredAndAppliedToTheTunnel) {
  AccountApp app;
  ASSERT_TRUE(app.open(kSettings));
  ASSERT_TRUE(app.h->waitForShown("allowLocalNetwork"));
  auto checked = [&] { return app.h->find("allowLocalNetwork")->property("checked").toBool(); };
  EXPECT_TRUE(checked()) << "on by default";

  // Held by the helper: shown at once, and no second change meanwhile.
  app.firewall->hold = std::make_shared<Completer<bool>>();
  ASSERT_TRUE(app.h->tap("allowLocalNetwork"));
  ASSERT_TRUE(app.h->waitFor([&] { return app.firewall->choices.size() == 1; }));
  EXPECT_EQ(app.firewall->choices.back(), false);
  EXPECT_FALSE(checked());
  EXPECT_FALSE(app.h->find("allowLocalNetwork-row")->isEnabled());
  EXPECT_FALSE(desktop::readAllowLocalNetwork(*app.prefs)) << "the next connect reads it";
  app.firewall->hold->complete(true);
  // The waiting call holds its own copy of the pointer, so dropping this one doesn't disturb it.
  // Later choices then find no hold and go through at once.
  app.firewall->hold.reset();
  ASSERT_TRUE(app.h->waitFor([&] { return app.h->find("allowLocalNetwork-row")->isEnabled(); }));
  EXPECT_FALSE(checked());

  // Refused: back as it was, and said so.
  app.firewall->failure = ApiFailure(-1, QStringLiteral("requestFailed"));
  ASSERT_TRUE(app.h->tap("allowLocalNetwork-row"));
  ASSERT_TRUE(app.h->waitFor([&] { return app.h->messageKey() == "allowLocalNetworkFailed"; }));
  // The row is enabled again once the attempt has ended, so the switch and the stored value are
  // read after the way back is done.
  ASSERT_TRUE(app.h->waitFor([&] { return app.h->find("allowLocalNetwork-row")->isEnabled(); }));
  EXPECT_EQ(app.firewall->choices, (std::vector<bool>{false, true}));
  EXPECT_FALSE(checked());
  EXPECT_FALSE(desktop::readAllowLocalNetwork(*app.prefs));

  app.firewall->failure.reset();
  ASSERT_TRUE(app.h->tap("allowLocalNetwork"));
  ASSERT_TRUE(app.h->waitFor([&] { return desktop::readAllowLocalNetwork(*app.prefs); }));
  ASSERT_TRUE(app.h->waitFor(checked));
  // One entry for each tap: off while held, on but refused, on and accepted. A fourth entry would
  // mean that going back had itself been sent to the firewall.
  EXPECT_EQ(app.firewall->choices, (std::vector<bool>{false, true, true}));
  app.shoot("settings-network");
}

TEST(SettingsScreen, WorksWithoutTheDesktopSectionAndShowsAutoConnectOnlyWhereSupported) {
  for (bool supported : {false, true}) {
    SCOPED_TRACE(supported ? "supported" : "unsupported");
    // The value overrides autoConnectSupportedProvider in the fixture, so the machine that runs
    // the test doesn't decide whether the row appears.
    AccountApp app({std::nullopt, supported});
    ASSERT_TRUE(app.open(kSettings));
    ASSERT_TRUE(app.h->waitForShown("network-section"));
    EXPECT_FALSE(app.h->isShown("desktop-settings-spot"));
    // Asks for existence, so even a hidden not-found page inside the settings would fail the test.
    EXPECT_FALSE(app.h->find("not-found-page"));
    EXPECT_EQ(app.h->isShown("autoConnect"), supported);
    if (supported) {
      ASSERT_TRUE(app.h->tap("autoConnect"));
      EXPECT_TRUE(app.waitForLocation("/settings/auto-connect"));
    }
  }
}

TEST(SettingsScreen, SignOutAndDeletionAskFirst) {
  AccountApp app({AccountApp::member()});
  ASSERT_TRUE(app.open(kSettings));
  // Fetched once here, so that the account can be checked on the same controller after the app has
  // moved to /welcome.
  auto session = app.graph().controller(sessionProvider);

  // Deletion: dismissing or cancelling keeps the account.
  ASSERT_TRUE(app.h->tap("revokeAccount"));
  ASSERT_TRUE(app.h->waitForShown("deleteWarning"));
  EXPECT_EQ(app.text("deleteWarning"),
            "Account deletion is permanent. Delete your account and associated entitlements?");
  QTest::keyClick(&app.h->application().window(), Qt::Key_Escape);
  ASSERT_TRUE(app.h->waitFor([&] { return !app.h->isShown("deleteWarning"); }));
  // The row is disabled while its question is open. Without this wait the next tap could land
  // before the row takes input again.
  ASSERT_TRUE(app.h->waitFor([&] { return app.h->find("revokeAccount")->isEnabled(); }));
  EXPECT_EQ(app.service->count("/api/revoke_account"), 0);

  // The terms open on top, the dialog gone.
  ASSERT_TRUE(app.h->tap("revokeAccount"));
  ASSERT_TRUE(app.h->press("cancellationAgreement"));
  ASSERT_TRUE(app.waitForLocation("/legal/cancellationAgreement"));
  EXPECT_FALSE(app.h->isShown("deleteWarning"));
  // Back from the terms the settings are shown without the dialog, so the deletion has to be
  // started afresh further down.
  app.router()->pop();
  ASSERT_TRUE(app.waitForLocation(kSettings));

  // Sign-out asks too; cancelling keeps the session.
  ASSERT_TRUE(app.h->tap("logout"));
  ASSERT_TRUE(app.h->press("cancel"));
  ASSERT_TRUE(app.h->waitFor([&] { return app.h->find("logout")->isEnabled(); }));
  EXPECT_TRUE(session->account().has_value());

  ASSERT_TRUE(app.h->tap("revokeAccount"));
  ASSERT_TRUE(app.h->press("cancellation-confirm"));
  ASSERT_TRUE(app.waitForLocation("/welcome"));
  // Exactly one request over the whole test: the dismissed dialog and the detour through the terms
  // sent none.
  EXPECT_EQ(app.service->count("/api/revoke_account"), 1);
  EXPECT_FALSE(session->account().has_value());
}

TEST(PrivacyCenter, ClearingKeepsTheInstallationAndResetsEveryOtherPreference) {
  AccountApp app({std::nullopt, false, {400, 740}, [](AccountApp& a) {
                    // Each seeded value can be told from a reset one; the kill switch, for
                    // example, is stored as false because it reads true when its key is missing.
                    a.prefs->setString("theme", "dark");
                    a.prefs->setString("locale", "en");
                    a.prefs->setString("desktop.closeBehavior", "quit");
                    a.prefs->setBool(desktop::kKillSwitchKey, false);
                  }});
  ASSERT_TRUE(app.open(kPrivacy));
  // Read before the clearing, to show later that the value itself survives and isn't replaced by a
  // new one under the same key.
  const QString installation = *app.prefs->getString("installation.device");
  EXPECT_EQ(app.text("privacyOnDeviceToken-text"),
            "Sign-in credential, kept in your system keyring through the Secret Service, on this "
            "computer only");
  app.shoot("privacy-center");

  // Cancelling the confirmation changes nothing.
  ASSERT_TRUE(app.h->tap("privacyClear"));
  ASSERT_TRUE(app.h->press("cancel"));
  ASSERT_TRUE(app.h->waitFor([&] { return app.h->find("privacyClear")->isEnabled(); }));
  EXPECT_EQ(app.prefs->getString("theme"), "dark");

  ASSERT_TRUE(app.h->tap("privacyClear"));
  ASSERT_TRUE(app.h->press("confirm"));
  ASSERT_TRUE(app.waitForLocation("/welcome"));
  // The welcome page may appear before the last key is gone, so the test waits for the count
  // before comparing the names.
  ASSERT_TRUE(app.h->waitFor([&] { return app.prefs->keys().size() == 1; }));
  EXPECT_EQ(app.prefs->keys(), QStringList{"installation.device"});
  EXPECT_EQ(app.prefs->getString("installation.device"), installation);
  // The running app must follow the storage: the theme in memory goes from dark back to system
  // without a restart.
  EXPECT_EQ(app.graph().read(themeProvider), ThemeMode::system);
  EXPECT_TRUE(desktop::readKillSwitch(*app.prefs));
  EXPECT_FALSE(app.graph().controller(sessionProvider)->account().has_value());
  // The controller is reached through instance() and not through this app's graph, so its language
  // could carry over to a later test. The stored locale is cleared by now, so English is set by
  // hand.
  i18n::LocaleController::instance()->setLocale(QStringLiteral("en"));
}

}  // namespace
}  // namespace velmora::testing
