/*
 * Checks where the app takes the user: from the welcome screen to the shell, through the router's
 * redirects, to the start-up screen when a session cannot be restored, and between window classes.
 * The tests act on an EntryApp by clicking items, asking the router for a location, calling the
 * session or resizing the window. They then wait for the location or an item to follow, because
 * the screen reacts to state changes with a delay.
 */
#include <gtest/gtest.h>

#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickView>

#include "entry_fixture.h"

using namespace velmora;
using namespace velmora::testing;

TEST(WelcomeScreen, StartWithoutConsentSendsNothing) {
  EntryApp app;
  ASSERT_TRUE(app.reachWelcome());
  EXPECT_EQ(app.location(), "/welcome");
  ASSERT_TRUE(app.h->click("welcome-start"));
  ASSERT_TRUE(app.h->waitFor([&] { return app.messageKey() == "consentRequired"; }));
  // Nothing can satisfy this wait; it gives a stray request 200 ms to turn up before the list is
  // checked.
  app.h->waitFor([] { return false; }, 200);
  // The message is only built when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(app.service->sent.empty()) << app.service->sent.front().path.toStdString();
  EXPECT_FALSE(app.session()->consented());
  EXPECT_EQ(app.location(), "/welcome");
}

TEST(WelcomeScreen, ConsentAndStartSignInAsGuestAndOpenTheShell) {
  EntryApp app;
  ASSERT_TRUE(app.signInAsGuest());
  EXPECT_TRUE(app.session()->consented());
  EXPECT_EQ(app.service->count("/api/yk_login"), 1);
  ASSERT_TRUE(app.session()->account().has_value());
  EXPECT_TRUE(app.session()->account()->isGuest);
  EXPECT_TRUE(app.h->waitForShown("app-shell"));
}

// Where the router lands for a requested location, signed out and signed in.
TEST(EntryRedirects, PublicAndPrivateLocations) {
  struct Case {
    bool signedIn;
    const char* requested;
    const char* expected;
  };
  const Case cases[] = {
      {false, "/", "/welcome"},
      {false, "/auth/login", "/auth/login"},
      {false, "/legal/terms", "/legal/terms"},
      {false, "/legal/privacy", "/legal/privacy"},
      {true, "/welcome", "/"},
      {true, "/startup", "/"},
      {true, "/auth/bind", "/auth/bind"},
  };
  // Two apps serve the whole table, one signed out and one signed in, so a row starts from the
  // location the previous row of its kind left behind.
  EntryApp out;
  ASSERT_TRUE(out.reachWelcome());
  EntryApp in;
  ASSERT_TRUE(in.signInAsGuest());
  for (const auto& c : cases) {
    EntryApp& app = c.signedIn ? in : out;
    app.router()->replace(QString::fromLatin1(c.requested));
    EXPECT_TRUE(app.waitForLocation(QString::fromLatin1(c.expected), 2000))
        << c.requested << " signed in " << c.signedIn << " went to "
        << app.location().toStdString();
  }
}

TEST(EntryRedirects, FailedRestoreReturnsToStartupWithRetry) {
  EntryApp app;
  ASSERT_TRUE(app.signInAsGuest());
  // The failure has to be in place before restore() asks for the account.
  app.service->fail("/api/get_userinfo", "serverBusy");
  app.session()->restore();  // runs on its own; the state change drives the router
  ASSERT_TRUE(app.waitForLocation("/startup"));
  ASSERT_TRUE(app.h->waitForShown("startup-failed"));
  EXPECT_FALSE(app.h->isShown("startup-launch"));
  EXPECT_EQ(app.h->text("state-message"), "serverBusy");

  // A retry that fails again keeps the panel (the scene does not come back); one that works
  // leaves the start-up screen.
  const int before = app.service->count("/api/get_userinfo");
  ASSERT_TRUE(app.h->click("retry"));
  // Waits for the count to rise, which proves that the click led to a new request.
  ASSERT_TRUE(app.h->waitFor([&] { return app.service->count("/api/get_userinfo") > before; }));
  EXPECT_FALSE(app.h->isShown("startup-launch"));
  // Looks the button up afresh on each poll and treats a missing one as not yet idle, which also
  // avoids a null dereference.
  auto retryIdle = [&] {
    auto* retry = app.h->find(QString::fromLatin1("retry"));
    return retry && !retry->property("busy").toBool();
  };
  // Until the button is idle the second attempt may still be running, and the panel would be
  // checked too early.
  ASSERT_TRUE(app.h->waitFor(retryIdle));
  EXPECT_TRUE(app.h->isShown("startup-failed"));
  app.service->succeed("/api/get_userinfo");
  ASSERT_TRUE(app.h->click("retry"));
  EXPECT_TRUE(app.waitForLocation("/")) << app.location().toStdString();
}

TEST(AppShellLayout, WindowClassesPickBarOrRail) {
  struct Case {
    int w, h;
    const char* windowClass;
  };
  // Height counts as well as width: 1000x470 is compact, although 800x600, which is narrower, is
  // medium.
  const Case cases[] = {{1000, 470, "compact"}, {1024, 600, "expanded"}, {800, 600, "medium"}};
  EntryApp app;
  ASSERT_TRUE(app.signInAsGuest());
  ASSERT_TRUE(app.h->waitForShown("app-shell"));
  for (const auto& c : cases) {
    // The same app is resized from row to row, so this also covers changing class while the shell
    // is open.
    app.h->application().window().resize(c.w, c.h);
    EXPECT_TRUE(app.h->waitFor([&] {
      return app.h->find("app-shell")->property("windowClass").toString() ==
             QLatin1String(c.windowClass);
    })) << c.w
        << "x" << c.h;
    EXPECT_TRUE(app.h->isShown("orvik-tab-0"));
  }
}
