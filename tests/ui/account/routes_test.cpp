// Every route of the router's table draws its own screen; only a path that matches no route
// shows the not-found page. Pages under an opened one stay alive.
#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtQuick/QQuickItem>

#include "account_fixture.h"
#include "screen/screen_registry.h"

namespace velmora::testing {
namespace {

TEST(Routes, EveryRouteDrawsItsScreen) {
  AccountApp app;
  ASSERT_TRUE(app.h->waitForShown("connection-main-button", 15000));
  ScreenRegistry* registry = ScreenRegistry::of(&app.h->application().engine());
  ASSERT_NE(registry, nullptr);
  // The tabs, the fixed paths, and one path of each family with a parameter.
  const char* const paths[] = {"/lines", "/membership", "/account", "/", "/agreements", "/settings",
                               "/security-check", "/settings/privacy-center",
                               "/settings/auto-connect", "/activity", "/terms", "/privacy",
                               "/auth/login", "/auth/register", "/auth/code", "/auth/forgot",
                               "/auth/bind", "/auth/change", "/legal/terms", "/business/orders",
                               // Signed in, these two lead home.
                               "/welcome", "/startup"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const RouteMatch match = matchRoute(QString::fromLatin1(path));
    ASSERT_TRUE(match.known());
    EXPECT_TRUE(registry->has(match.screen)) << match.screen.toStdString();
    app.router()->replace(QString::fromLatin1(path));
    app.h->waitFor([] { return false; }, 100);
    EXPECT_TRUE(app.router()->state().error.isEmpty());
    EXPECT_FALSE(app.h->isShown("not-found-page"));
  }

  app.router()->push("/no-such-screen");
  EXPECT_TRUE(app.h->waitForShown("not-found-page"));
  EXPECT_EQ(app.text("state-title"), "This page doesn't exist");
}

// Opening a page over the tabs and going back keeps the pages underneath as they were: the
// same home page object, not one built again.
TEST(Routes, ThePagesUnderAnOpenedOneStay) {
  AccountApp app;
  ASSERT_TRUE(app.h->waitForShown("connection-main-button", 15000));
  QPointer<QQuickItem> home = app.h->find("connection-page");
  ASSERT_TRUE(home);
  for (const char* path : {"/security-check", "/settings", "/lines"}) {
    SCOPED_TRACE(path);
    app.router()->push(QString::fromLatin1(path));
    ASSERT_TRUE(app.waitForLocation(QString::fromLatin1(path)));
    app.router()->pop();
    app.router()->selectTab(0);
    ASSERT_TRUE(app.waitForLocation("/"));
    EXPECT_TRUE(app.h->waitForShown("connection-main-button"));
    EXPECT_EQ(app.h->find("connection-page"), home.data());
  }
}

}  // namespace
}  // namespace velmora::testing
