// The activity page of a signed-in account: the address and bridge checks, the state each check
// ends in, opening in the browser, a change of account while shown, and the load guard's timer.
#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtQuick/QQuickItem>
#include <QtTest/QTest>

#include "browser_spy.h"
#include "core/app_providers.h"
#include "core/vpn/connection_providers.h"
#include "core/web/public_pages.h"
#include "features/web/activity_view_model.h"
#include "fixed_session.h"
#include "screen/router.h"
#include "scripted_engine.h"
#include "scripted_service.h"

namespace velmora::testing {
namespace {

// Builds the real application with scripted service, engine and clock, and opens the activity page
// with the route's extra values as its input.
class ActivityScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = tabScreenOptions({400, 740}, service_, clock_, engine_, prefs_,
                                    QStringLiteral("velmora-dev"));
    // Names the host the bridge cases below count as trusted. It has to be set before the harness
    // is built from these options.
    options.settings.directHosts = QStringLiteral("www.velmora.test");
    h_ = std::make_unique<ScreenHarness>(options);
  }

  // A failed assertion here returns from open() only; the calling test goes on.
  void open(const QVariantMap& extra) {
    h_->graph().read(routerProvider)->push(QStringLiteral("/activity"), extra);
    ASSERT_TRUE(h_->waitForShown(QStringLiteral("activity-page")));
  }
  // Gives the message key of the visible error panel. Empty means that the panel is missing or
  // hidden, so it can be polled while the page is still checking.
  QString error() {
    QQuickItem* panel = h_->find(QStringLiteral("activity-error"));
    return panel && panel->isVisible() ? panel->property("message").toString() : QString();
  }

  std::shared_ptr<ScriptedService> service_ = std::make_shared<ScriptedService>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  std::shared_ptr<MemoryPreferences> prefs_ = std::make_shared<MemoryPreferences>();
  BrowserSpy browser_;
  // Declared last so that it is destroyed before the fakes it was built with.
  std::unique_ptr<ScreenHarness> h_;
};

TEST_F(ActivityScreen, EachCheckEndsInItsOwnState) {
  struct Case {
    const char* name;
    QVariantMap extra;
    QString error;  // empty: ready to open in the browser
  };
  // The address check comes first: without https and a host the link counts as not configured,
  // bridge or not. A bridge page must also be on the trusted host, without user information and on
  // the build's port, so with 443 a link to 444 is untrusted. One that meets all this still ends
  // in desktopBridgeUnsupported, which shows that it passed. Without the bridge any host may open
  // in the browser.
  const Case cases[] = {
      {"plain http", {{"url", "http://www.velmora.test/a"}}, "linkNotConfigured"},
      {"no host", {{"url", "https:///a"}}, "linkNotConfigured"},
      {"no address", {}, "linkNotConfigured"},
      {"bridge on another host",
       {{"url", "https://evil.test/a"}, {"bridge", true}},
       "untrustedPage"},
      {"bridge with user information",
       {{"url", "https://u@www.velmora.test/a"}, {"bridge", true}},
       "untrustedPage"},
      // The build's secure web port (443 in production).
      {"bridge on a trusted host",
       {{"url", QStringLiteral("https://www.velmora.test:%1/a").arg(secureWebPort())},
        {"bridge", true}},
       "desktopBridgeUnsupported"},
      {"bridge on another port",
       {{"url", QStringLiteral("https://www.velmora.test:%1/a").arg(secureWebPort() + 1)},
        {"bridge", true}},
       "untrustedPage"},
      {"page without the bridge", {{"url", "https://evil.test/a"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.extra);
    if (c.error.isEmpty()) {
      EXPECT_TRUE(h_->waitForShown(QStringLiteral("activity-browser")));
      EXPECT_FALSE(h_->isShown(QStringLiteral("activity-error")));
    } else {
      // Waits for the exact key, and prints the one found if it never comes.
      EXPECT_TRUE(h_->waitFor([&] { return error() == c.error; })) << error().toStdString();
      EXPECT_TRUE(h_->isShown(QStringLiteral("activity-retry")));
      EXPECT_FALSE(h_->isShown(QStringLiteral("activity-browser")));
    }
    EXPECT_FALSE(h_->isShown(QStringLiteral("activity-loading")));
    // The old page must be gone before the next case, or open() would find it and read its state.
    h_->graph().read(routerProvider)->pop();
    ASSERT_TRUE(h_->waitFor([&] { return !h_->find(QStringLiteral("activity-page")); }));
  }
}

TEST_F(ActivityScreen, OpensTheCheckedAddressInTheBrowser) {
  open({{"url", "https://www.velmora.test/campaign?id=3"}, {"title", "Spring"}});
  ASSERT_TRUE(h_->press(QStringLiteral("activity-open-browser")));
  ASSERT_EQ(browser_.opened.size(), 1);
  // The query must reach the browser unchanged.
  EXPECT_EQ(browser_.opened[0], QUrl(QStringLiteral("https://www.velmora.test/campaign?id=3")));
  EXPECT_EQ(h_->text(QStringLiteral("title-bar-title")), QStringLiteral("Spring"));
}

TEST_F(ActivityScreen, CustomerServiceOffersFeedbackBesideRetry) {
  // An untrusted bridge address is used to get the error state, where the feedback button appears
  // next to retry.
  open({{"url", "https://evil.test/support"}, {"bridge", true}, {"customerService", true}});
  ASSERT_TRUE(h_->waitFor([&] { return error() == QLatin1String("untrustedPage"); }));
  EXPECT_TRUE(h_->isShown(QStringLiteral("activity-feedback")));
  ASSERT_TRUE(h_->click(QStringLiteral("activity-feedback")));
  EXPECT_TRUE(h_->waitFor([&] {
    return h_->graph().read(routerProvider)->state().location ==
           QLatin1String("/business/feedback");
  }));
}

TEST_F(ActivityScreen, AChangeOfAccountReplacesWhatIsShown) {
  open({{"url", "https://www.velmora.test/a"}});
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("activity-browser")));
  // Raising the epoch stands in for another account signing in while the page is open.
  h_->graph().set(sessionEpochProvider, h_->graph().read(sessionEpochProvider) + 1);
  EXPECT_TRUE(h_->waitFor([&] { return error() == QLatin1String("sessionChanged"); }));
  EXPECT_FALSE(h_->isShown(QStringLiteral("activity-browser")));
  // Retry checks the page again under the new account.
  ASSERT_TRUE(h_->click(QStringLiteral("activity-retry")));
  EXPECT_TRUE(h_->waitForShown(QStringLiteral("activity-browser")));
}

// Tests the guard alone, with real timers and no screen. Each start() replaces the run before it,
// so only the newest limit may report a failure.
TEST(ActivityLoadGuard, OnlyTheLatestRunCanTimeOut) {
  QStringList failures;
  ActivityLoadGuard guard([&](const QString& key) { failures << key; });
  QElapsedTimer clock;
  // Started before the guard, so the measured time cannot fall short of the limit because of the
  // order of calls.
  clock.start();
  guard.start(std::chrono::milliseconds(30));
  // Started while the 30 ms run is still pending, which must cancel that run. The returned number
  // identifies this run.
  const int second = guard.start(std::chrono::milliseconds(80));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !guard.running(); }, 2000));
  // The first run's limit had passed long before: had it fired, the guard would have stopped
  // early, and a second failure would follow.
  EXPECT_GE(clock.elapsed(), 80);
  EXPECT_EQ(failures, QStringList{QStringLiteral("activityLoadTimeout")});
  // Timing out moves the generation past the run's own number, so that run no longer counts as the
  // current one.
  EXPECT_GT(guard.generation(), second);

  // An invalidated run never fails; the run after it does, once.
  guard.start(std::chrono::milliseconds(10));
  // Withdraws the 10 ms run before it can fire. Its limit would pass well within the 50 ms of the
  // next run, so a timer left alive would show up as an early stop or an extra failure.
  guard.invalidate();
  clock.restart();
  guard.start(std::chrono::milliseconds(50));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !guard.running(); }, 2000));
  EXPECT_GE(clock.elapsed(), 50);
  // One failure from the first part and one from the 50 ms run; the invalidated run adds none.
  EXPECT_EQ(failures.size(), 2);
}

}  // namespace
}  // namespace velmora::testing
