// The duties the product itself starts, driven through its own wiring (nothing here supplies the
// hooks): the daily device report with the window's size, and the engine's preparation when the
// home shell starts and on every reconnect of its loop.
#include <gtest/gtest.h>

#include <QtQuick/QQuickView>

#include "core/app_providers.h"
#include "core/session_providers.h"
#include "core/vpn/connection_providers.h"
#include "fixed_session.h"
#include "scripted_engine.h"
#include "scripted_service.h"

namespace velmora::testing {
namespace {

struct ShellApp {
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::unique_ptr<ScreenHarness> h;

  ShellApp(std::shared_ptr<FakeClock> clock, std::shared_ptr<MemoryPreferences> prefs, QSize window,
           bool engineFails = false) {
    engine->initializeFailure = engineFails;
    h = std::make_unique<ScreenHarness>(
        tabScreenOptions(window, service, clock, engine, prefs, QStringLiteral("duties")));
  }
  AsyncValue<bool> registration() { return h->graph().read(deviceRegistrationProvider); }
};

TEST(StartupDuties, TheDeviceIsReportedWithTheWindowsSizeOnceADay) {
  auto clock = std::make_shared<FakeClock>();
  auto prefs = std::make_shared<MemoryPreferences>();
  {
    ShellApp app(clock, prefs, {420, 700});
    ASSERT_TRUE(app.h->waitFor(
        [&] { return app.service->count(QStringLiteral("/api/report_device")) == 1; }));
    const Json& report = app.service->last(QStringLiteral("/api/report_device"))->body;
    EXPECT_EQ(report["screenWidth"], 420);
    EXPECT_EQ(report["screenHeight"], 700);
    EXPECT_EQ(report["platform"], "linux");
    ASSERT_TRUE(app.h->waitFor([&] { return app.registration().hasData(); }));
    EXPECT_TRUE(*app.registration().data);
  }
  // The next start on the same day has nothing to report; a day later it reports again.
  {
    ShellApp app(clock, prefs, {420, 700});
    ASSERT_TRUE(app.h->waitFor([&] { return app.registration().hasData(); }));
    EXPECT_FALSE(*app.registration().data);
    EXPECT_EQ(app.service->count(QStringLiteral("/api/report_device")), 0);
  }
  clock->advance(kDeviceReportIntervalMs);
  {
    ShellApp app(clock, prefs, {420, 700});
    EXPECT_TRUE(app.h->waitFor(
        [&] { return app.service->count(QStringLiteral("/api/report_device")) == 1; }));
  }
}

TEST(StartupDuties, TheShellPreparesTheEngineAtItsStartAndOnEveryReconnect) {
  auto clock = std::make_shared<FakeClock>();
  ShellApp app(clock, std::make_shared<MemoryPreferences>(), {400, 740}, true);
  // Before any Connect the home screen says the engine could not start.
  ASSERT_TRUE(app.h->waitFor([&] {
    return app.h->text(QStringLiteral("connection-error")) ==
           QLatin1String("VPN couldn't start. Check system permission and try again.");
  }));
  EXPECT_EQ(app.engine->initializes, 1);
  EXPECT_TRUE(app.engine->connects.empty());
  EXPECT_EQ(app.h->graph().read(connectionProvider).phase, TunnelPhase::disconnected);

  // Offline: each reconnect of the shell's loop (after 5, then 10 seconds) tries again.
  app.h->graph().set(apiReachableProvider, false);
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("offline-banner")));
  for (const int wait : {5000, 10000}) {
    const int before = app.engine->initializes;
    clock->advance(wait);
    EXPECT_TRUE(app.h->waitFor([&] { return app.engine->initializes == before + 1; }))
        << "after " << wait << " ms";
  }
}

}  // namespace
}  // namespace velmora::testing
